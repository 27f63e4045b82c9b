// The staged pack kernel: text and contract, and on the stand-in driver's CPU executor the chain
// "half spectrum -> wispen_rpack -> inverse complex FFT (host DFT) / (n/2)" against the engine's
// inverse real FFT, with junk imaginary parts at bins 0 and n/2 giving identical bytes.
#include "codegen/kernels/framed/rpack_kernel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "codegen/cuda_backend.h"
#include "codegen/kernels/kernel_harness.h"
#include "cuda/compile.h"
#include "cuda/context.h"
#include "cuda/gpu_wrappers.h"
#include "cuda_like/ops/twiddle_tables.h"
#include "engine/rfft/batch.h"

namespace wispen::codegen {
namespace {

using test::DeviceBytes;

// Checks the kernel that packs a half spectrum of n/2 + 1 bins into n/2 complex values, whose
// inverse complex FFT holds the real row as even and odd samples. The first test matches source
// fragments for half and double storage. The second runs the kernel on two inputs that differ only
// in the imaginary parts of the end bins, requires equal bytes, then finishes the inverse on the
// host and compares the row with the engine's result.
TEST(RpackKernel, TextAndContract) {
  const GeneratedKernel h = gen_rpack_kernel(32, 16, Precision::kFloat, cuda_backend(), 0);
  EXPECT_TRUE(h.source.starts_with("#include <cuda_fp16.h>\n"));
  EXPECT_NE(h.source.find("  const DEV __half2* xb = x + row * 17;\n"), std::string::npos);
  // The mirrored bin for k = 0 is bin 16, whose imaginary part is forced to zero; k = 1 reads bin
  // 15 with its imaginary part kept.
  EXPECT_NE(h.source.find("  cplx xn; { __half2 v = xb[16 - k]; xn = cmk((float)v.x, k == 0 ? "
                          "(float)0 : (float)v.y); }\n"),
            std::string::npos)
      << h.source;
  // A row yields 16 packed values, so threads with a higher index leave without writing.
  EXPECT_NE(h.source.find("  if (k >= 16) return;\n"), std::string::npos);
  EXPECT_EQ(h.launch.params, (std::vector<std::string>{"x", "z", "tw", "nrows"}));
  const GeneratedKernel d = gen_rpack_kernel(64, 32, Precision::kDouble, cuda_backend(), 1);
  EXPECT_NE(d.source.find("const DEV cplx* xb"), std::string::npos);
  EXPECT_NE(d.source.find("tw[(k) * 1]"), std::string::npos);
}

TEST(RpackKernel, PackThenInverseFftEqualsTheRow) {
  if (!test::nvrtc_present()) GTEST_SKIP() << "no NVRTC";
  struct Case {
    Precision prec;
    int io, n, tpf;
  };
  const Case cases[] = {{Precision::kDouble, 1, 64, 32},
                        {Precision::kFloat, 1, 30, 8},
                        {Precision::kFloat, 0, 16, 4}};
  for (const Case& c : cases) {
    // Sanitizer builds run only the n = 30 case, the one with an odd half length of 15.
    if (test::kSanitizerBuild && c.n != 30) continue;
    SCOPED_TRACE(std::to_string(c.n));
    const GeneratedKernel k = gen_rpack_kernel(c.n, c.tpf, c.prec, cuda_backend(), c.io);
    ASSERT_EQ(test::compile_problems(k.source), "");
    const int rows = 3, half = c.n / 2, nb = half + 1;
    // io = 0 means the spectrum is stored in half while the arithmetic, the twiddles and the
    // packed output stay in c.prec.
    const Precision store = c.io != 0 ? c.prec : Precision::kHalf;
    std::vector<std::complex<double>> spec =
        test::random_complex(static_cast<std::size_t>(rows) * nb, 91);
    std::vector<std::complex<double>> junk = spec;
    for (int r = 0; r < rows; ++r) {
      // The spectrum of a real row has real values at bins 0 and n/2. The reference input gets
      // exact zeros there, and the junk copy gets 2.5 and -4 instead.
      spec[r * nb] = spec[r * nb].real();
      spec[r * nb + half] = spec[r * nb + half].real();
      junk[r * nb] = {junk[r * nb].real(), 2.5};
      junk[r * nb + half] = {junk[r * nb + half].real(), -4.0};
    }
    const std::vector<unsigned char> in = test::pack_complex(spec, store);
    const std::vector<unsigned char> in_junk = test::pack_complex(junk, store);
    std::vector<double> ref(static_cast<std::size_t>(rows) * c.n);
    irfft_batch_f64(spec.data(), ref.data(), rows, c.n);
    std::vector<std::complex<double>> tw = fft_twiddles_host(c.n, 0);
    const std::vector<unsigned char> twb = test::pack_complex(tw, c.prec);
    const std::size_t count = static_cast<std::size_t>(rows) * half;
    const std::size_t celem = 2 * test::real_bytes(c.prec);
    test::select_device(test::kDevice86);
    const device_handle_t dev = ensure_device(test::kDevice86);
    const kernel_function_t fn = get_function(
        "framed_test_" + std::to_string(kernel_disk_key(k.source, k.launch.entry)) + "_", dev,
        [&] { return k.source; }, k.launch.entry.c_str());
    std::vector<std::vector<unsigned char>> outs;
    // Both inputs go through the same compiled function into fresh zeroed buffers, so any byte
    // that differs comes from the end bins.
    for (const auto* input : {&in, &in_junk}) {
      DeviceBytes dx(*input), dtw(twb), dz(std::vector<unsigned char>(count * celem, 0));
      int nrows = rows;
      std::vector<void*> args = {dx.arg(), dz.arg(), dtw.arg(), &nrows};
      // The block count is rounded up: n = 30 with 8 threads gives (15 + 7) / 8 = 2 blocks, 16
      // threads for 15 values, and the spare one must write nothing.
      ASSERT_EQ(launch_kernel(fn, static_cast<std::uint32_t>((half + c.tpf - 1) / c.tpf), rows,
                              k.launch.block, 0, args.data(), k.launch.entry.c_str(), nullptr),
                0);
      ASSERT_EQ(deviceSynchronize(), 0);
      outs.push_back(dz.read<unsigned char>(count * celem));
    }
    EXPECT_EQ(outs[0], outs[1]) << "the imaginary parts of bins 0 and n/2 changed the result";
    const auto z = test::unpack_complex(outs[0], count, c.prec);
    std::vector<double> got(static_cast<std::size_t>(rows) * c.n);
    // Direct inverse DFT of length n/2. Output m carries sample 2m in its real part and 2m + 1 in
    // its imaginary part, so m = 3 fills samples 6 and 7.
    for (int r = 0; r < rows; ++r)
      for (int m = 0; m < half; ++m) {
        std::complex<double> s = 0;
        for (int k2 = 0; k2 < half; ++k2)
          s += z[static_cast<std::size_t>(r) * half + k2] *
               std::polar(1.0, 2 * M_PI * k2 * m / half);
        // Dividing by n/2 here brings the result to the scale of the engine's inverse, since the
        // kernel's output is used without further scaling.
        s /= half;
        got[static_cast<std::size_t>(r) * c.n + 2 * m] = s.real();
        got[static_cast<std::size_t>(r) * c.n + 2 * m + 1] = s.imag();
      }
    // The storage is tested first: with half input the rounding of the spectrum dominates, even
    // though the arithmetic is float.
    const double tol = store == Precision::kHalf      ? 5e-3
                       : c.prec == Precision::kDouble ? 1e-11
                                                      : 2e-5;
    EXPECT_LE(test::max_abs_diff(got, ref, got.size()), tol * test::max_abs(ref, ref.size()));
  }
}

}  // namespace
}  // namespace wispen::codegen
