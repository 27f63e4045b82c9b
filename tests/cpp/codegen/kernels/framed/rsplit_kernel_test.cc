// The staged split and output-kind kernels: texts and contracts, and on the stand-in driver's
// CPU executor the chains "pair rows -> complex FFT (host DFT) -> wispen_rsplit" and "real FFT
// -> wispen_smode" against the engine's real FFT of the rows, through every output kind, in
// double, float and half output.
#include "codegen/kernels/framed/rsplit_kernel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "codegen/cuda_backend.h"
#include "codegen/kernels/framed/smode_kernel.h"
#include "codegen/kernels/kernel_harness.h"
#include "cuda/compile.h"
#include "cuda/context.h"
#include "cuda/gpu_wrappers.h"
#include "cuda_like/ops/twiddle_tables.h"
#include "engine/rfft/batch.h"

namespace wispen::codegen {
namespace {

using test::DeviceBytes;

// Checks two kernels that end a staged real FFT: one splits the n/2-point complex FFT of pair rows
// into n/2 + 1 real-FFT bins and applies an output kind, the other applies the output kind to bins
// that are already split. Each is matched as text, then compiled, launched with one y block per
// row and read back. Expected values come from the engine's real FFT of the same random rows,
// converted on the host to the kind under test. Output buffers are filled with sentinel bytes and
// are longer than the result, so writes past the end show up.
TEST(RsplitKernel, TextAndContract) {
  const GeneratedKernel d = gen_rsplit_kernel(64, 32, Precision::kDouble, cuda_backend(),
                                              OutputKind::kComplex, Precision::kDouble, 1e-10);
  // For n = 64 the bins run from 0 to 32 inclusive, 33 in all, so k = 32 must pass this guard.
  EXPECT_NE(d.source.find("  if (k > 32) return;\n"), std::string::npos);
  // A row of z has 32 values, so the mirror of k = 0 has to be 0, as 32 would be past the row's
  // end. k = 5 pairs with 27, and k = 32 wraps to 0.
  EXPECT_NE(d.source.find("  cplx zn = zb[k == 0 ? 0 : 32 - (k < 32 ? k : 32)];\n"),
            std::string::npos);
  EXPECT_NE(d.source.find("tw[(k) * 1]"), std::string::npos);  // double reads the table
  // Complex output takes no logarithm, so no EPS is defined; the dB kernel below does define it.
  EXPECT_EQ(d.source.find("#define EPS"), std::string::npos);
  const GeneratedKernel f = gen_rsplit_kernel(30, 16, Precision::kFloat, cuda_backend(),
                                              OutputKind::kDb, Precision::kHalf, 1e-10);
  EXPECT_NE(f.source.find("#define TPF 16\n#define EPS 1e-10\n"), std::string::npos);
  // Float computes its twiddles in the kernel, yet tw stays in the parameter list, so callers pass
  // the same four arguments in either precision.
  EXPECT_NE(f.source.find("__sincosf("), std::string::npos);
  // The real output kinds store one value per bin, hence a plain half pointer and not a pair type.
  EXPECT_NE(f.source.find("__half* __restrict__ out"), std::string::npos);
  EXPECT_EQ(f.launch.params, (std::vector<std::string>{"z", "out", "tw", "nrows"}));
  EXPECT_EQ(f.launch.block, 16u);
}

// The complex FFT between the pair rows and the split is done on the host by direct summation, so
// a mismatch points to the split or the output kind and not to another kernel.
TEST(RsplitKernel, PairRowFftSplitEqualsTheRealFft) {
  if (!test::nvrtc_present()) GTEST_SKIP() << "no NVRTC";
  struct Case {
    Precision prec, out;
    int n, tpf;
    OutputKind kind;
  };
  // Each output kind appears once. The n = 30 case has an odd half length, 15, and the n = 16 case
  // computes in float but stores half.
  const Case cases[] = {
      {Precision::kDouble, Precision::kDouble, 64, 32, OutputKind::kComplex},
      {Precision::kFloat, Precision::kFloat, 30, 8, OutputKind::kMagnitude},
      {Precision::kFloat, Precision::kHalf, 16, 4, OutputKind::kDb},
      {Precision::kDouble, Precision::kDouble, 40, 16, OutputKind::kPower},
  };
  for (const Case& c : cases) {
    // Sanitizer builds run only the smallest case, n = 16.
    if (test::kSanitizerBuild && c.n != 16) continue;
    SCOPED_TRACE(std::to_string(c.n));
    const GeneratedKernel k =
        gen_rsplit_kernel(c.n, c.tpf, c.prec, cuda_backend(), c.kind, c.out, 1e-10);
    ASSERT_EQ(test::compile_problems(k.source), "");
    const int rows = 3, half = c.n / 2, nb = half + 1;
    std::vector<double> x = test::random_real(static_cast<std::size_t>(rows) * c.n, 81);
    std::vector<std::complex<double>> z(static_cast<std::size_t>(rows) * half);
    for (int r = 0; r < rows; ++r)
      for (int k = 0; k < half; ++k) {
        std::complex<double> s = 0;
        for (int m = 0; m < half; ++m) {
          // Neighbouring reals form one complex value, even sample as real part and odd sample as
          // imaginary part: m = 3 takes samples 6 and 7.
          const std::complex<double> v(x[r * c.n + 2 * m], x[r * c.n + 2 * m + 1]);
          s += v * std::polar(1.0, -2 * M_PI * k * m / half);
        }
        z[static_cast<std::size_t>(r) * half + k] = s;
      }
    std::vector<std::complex<double>> ref(static_cast<std::size_t>(rows) * nb);
    rfft_batch_f64(x.data(), ref.data(), rows, c.n);
    const std::vector<unsigned char> zin = test::pack_complex(z, c.prec);
    std::vector<std::complex<double>> tw = fft_twiddles_host(c.n, 0);
    const std::vector<unsigned char> twb = test::pack_complex(tw, c.prec);
    const std::size_t count = static_cast<std::size_t>(rows) * nb;
    // Complex output has two reals per bin, the other kinds one; this size sets both the buffer
    // length and where the sentinel check starts.
    const std::size_t elem = (c.kind == OutputKind::kComplex ? 2 : 1) * test::real_bytes(c.out);
    // Four extra elements after the last row catch writes beyond the result.
    const std::size_t bytes = (count + 4) * elem;
    test::select_device(test::kDevice86);
    DeviceBytes dz(zin), dtw(twb), dout(std::vector<unsigned char>(bytes, test::kSentinelByte));
    int nrows = rows;
    std::vector<void*> args = {dz.arg(), dout.arg(), dtw.arg(), &nrows};
    const device_handle_t dev = ensure_device(test::kDevice86);
    const kernel_function_t fn = get_function(
        "framed_test_" + std::to_string(kernel_disk_key(k.source, k.launch.entry)) + "_", dev,
        [&] { return k.source; }, k.launch.entry.c_str());
    // Rounded up over the n/2 + 1 bins: n = 64 with 32 threads needs 2 blocks, the second one for
    // bin 32 alone.
    const std::uint32_t gx = static_cast<std::uint32_t>((nb + c.tpf - 1) / c.tpf);
    ASSERT_EQ(launch_kernel(fn, gx, rows, k.launch.block, 0, args.data(), k.launch.entry.c_str(),
                            nullptr),
              0);
    ASSERT_EQ(deviceSynchronize(), 0);
    const auto raw = dout.read<unsigned char>(bytes);
    EXPECT_TRUE(test::sentinel_kept(raw, count * elem, bytes));
    // The bounds are relative to the largest expected magnitude, and half output sets the loosest
    // one whatever the arithmetic precision.
    const double tol = c.out == Precision::kHalf      ? 5e-3
                       : c.prec == Precision::kDouble ? 1e-11
                                                      : 2e-5;
    // Complex bins are compared with the reference directly; only the real kinds need the
    // conversion below.
    if (c.kind == OutputKind::kComplex) {
      const auto out = test::unpack_complex(raw, count, c.out);
      EXPECT_LE(test::max_abs_diff(out, ref, count), tol * test::max_abs(ref, count));
      continue;
    }
    std::vector<double> want(count);
    for (std::size_t i = 0; i < count; ++i) {
      // std::norm is the squared magnitude, so power uses it as it is, magnitude takes the root,
      // and dB adds the same 1e-10 that was given to the generator.
      const double p = std::norm(ref[i]);
      want[i] = c.kind == OutputKind::kMagnitude ? std::sqrt(p)
                : c.kind == OutputKind::kPower   ? p
                                                 : 10 * std::log10(p + 1e-10);
    }
    const auto out = test::unpack_real(raw, count, c.out);
    EXPECT_LE(test::max_abs_diff(out, want, count), tol * test::max_abs(want, count));
  }
}

// The text checks come before the NVRTC test, so they run even where the kernel cannot be
// compiled. The run part needs no split: it feeds the engine's spectrum straight in and derives
// the expected values from that same spectrum.
TEST(SmodeKernel, OutputKindsOfSpectrumRows) {
  const GeneratedKernel t = gen_smode_kernel(64, 32, Precision::kFloat, cuda_backend(),
                                             OutputKind::kPower, Precision::kFloat, 1e-10);
  // The bound k >= 33 keeps bins 0 to 32 for n = 64, and rows lie 33 values apart in z.
  EXPECT_NE(t.source.find("  if (k >= 33) return;\n  I64 row = blockIdx.y;\n"
                          "  cplx zk = z[row * 33 + k];\n"),
            std::string::npos)
      << t.source;
  EXPECT_EQ(t.launch.params, (std::vector<std::string>{"z", "out", "nrows"}));
  if (!test::nvrtc_present()) GTEST_SKIP() << "no NVRTC";
  struct Case {
    Precision prec, out;
    OutputKind kind;
  };
  // The kinds left for the run are dB, complex and magnitude; power is covered by the text check
  // above.
  const Case cases[] = {{Precision::kDouble, Precision::kDouble, OutputKind::kDb},
                        {Precision::kFloat, Precision::kHalf, OutputKind::kComplex},
                        {Precision::kFloat, Precision::kFloat, OutputKind::kMagnitude}};
  for (const Case& c : cases) {
    // Sanitizer builds run only the double case, which is the dB one.
    if (test::kSanitizerBuild && c.prec != Precision::kDouble) continue;
    // 40 points give 21 bins, so 16 threads per block need 2 blocks and 11 of the 32 threads have
    // no bin to write.
    const int n = 40, rows = 3, nb = n / 2 + 1, tpf = 16;
    const GeneratedKernel k =
        gen_smode_kernel(n, tpf, c.prec, cuda_backend(), c.kind, c.out, 1e-10);
    ASSERT_EQ(test::compile_problems(k.source), "");
    std::vector<double> x = test::random_real(static_cast<std::size_t>(rows) * n, 83);
    std::vector<std::complex<double>> ref(static_cast<std::size_t>(rows) * nb);
    rfft_batch_f64(x.data(), ref.data(), rows, n);
    std::vector<std::complex<double>> in = ref;
    // The input is rounded to the arithmetic precision while the expected values use the unrounded
    // spectrum, so the tolerance has to cover that rounding too.
    const std::vector<unsigned char> zin = test::pack_complex(in, c.prec);
    const std::size_t count = ref.size();
    const std::size_t elem = (c.kind == OutputKind::kComplex ? 2 : 1) * test::real_bytes(c.out);
    const std::size_t bytes = (count + 4) * elem;
    test::select_device(test::kDevice86);
    DeviceBytes dz(zin), dout(std::vector<unsigned char>(bytes, test::kSentinelByte));
    int nrows = rows;
    // No twiddle table is passed, as the bins are already split; the order follows the parameter
    // list checked above.
    std::vector<void*> args = {dz.arg(), dout.arg(), &nrows};
    const device_handle_t dev = ensure_device(test::kDevice86);
    const kernel_function_t fn = get_function(
        "framed_test_" + std::to_string(kernel_disk_key(k.source, k.launch.entry)) + "_", dev,
        [&] { return k.source; }, k.launch.entry.c_str());
    ASSERT_EQ(launch_kernel(fn, static_cast<std::uint32_t>((nb + tpf - 1) / tpf), rows,
                            k.launch.block, 0, args.data(), k.launch.entry.c_str(), nullptr),
              0);
    ASSERT_EQ(deviceSynchronize(), 0);
    const auto raw = dout.read<unsigned char>(bytes);
    EXPECT_TRUE(test::sentinel_kept(raw, count * elem, bytes));
    const double tol = c.out == Precision::kHalf      ? 5e-3
                       : c.prec == Precision::kDouble ? 1e-11
                                                      : 2e-5;
    if (c.kind == OutputKind::kComplex) {
      const auto out = test::unpack_complex(raw, count, c.out);
      EXPECT_LE(test::max_abs_diff(out, ref, count), tol * test::max_abs(ref, count));
      continue;
    }
    std::vector<double> want(count);
    for (std::size_t i = 0; i < count; ++i) {
      const double p = std::norm(ref[i]);
      // With complex handled above and no power case in the table, whatever is not magnitude here
      // is dB.
      want[i] = c.kind == OutputKind::kMagnitude ? std::sqrt(p) : 10 * std::log10(p + 1e-10);
    }
    const auto out = test::unpack_real(raw, count, c.out);
    EXPECT_LE(test::max_abs_diff(out, want, count), tol * test::max_abs(want, count));
  }
}

}  // namespace
}  // namespace wispen::codegen
