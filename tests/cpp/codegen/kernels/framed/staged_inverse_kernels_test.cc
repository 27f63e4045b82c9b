// The staged inverse kernels of the inverse STFT's FFT route: texts and contracts, and one run
// each on the stand-in driver's CPU executor: wispen_zgather over both strided layouts of a
// (batch, bins, frames) spectrogram in two row chunks (row0), wispen_zpack followed by an
// inverse DFT on the host against the engine's inverse real FFT (junk imaginary parts at bins 0
// and n/2 giving identical bytes), and wispen_wscale against the window product.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "codegen/cuda_backend.h"
#include "codegen/kernels/framed/wscale_kernel.h"
#include "codegen/kernels/framed/zgather_kernel.h"
#include "codegen/kernels/framed/zpack_kernel.h"
#include "codegen/kernels/kernel_harness.h"
#include "codegen/kernels/text_search.h"
#include "cuda/compile.h"
#include "cuda/context.h"
#include "cuda/gpu_wrappers.h"
#include "cuda_like/ops/twiddle_tables.h"
#include "engine/rfft/batch.h"

namespace wispen::codegen {
namespace {

using test::DeviceBytes;
using test::has;

// Needs neither a driver nor NVRTC: the generated texts are searched for fragments and the launch
// contracts compared field by field, so a change to a generator's wording has to be mirrored here.
TEST(StagedInverseKernels, TextsAndContracts) {
  struct Row {
    GeneratedKernel k;
    std::vector<std::string> lines;
    std::vector<std::string> params;
    // Threads per block, and the blocks that cover one row: the 17 bins of n = 33 at 4 threads
    // take 5 blocks, the last with one working thread. The window kernel has 0 because its x block
    // index is the frame, so its caller supplies that grid size.
    unsigned block, blocks_per_row;
  };
  // The last argument of the gather and pack generators picks the storage: 0 reads __half2 and
  // converts, 1 reads the compute precision directly. In the pack texts k = 0 pairs bin 0 with bin
  // n/2, so one test on k clears both imaginary parts.
  const std::vector<Row> rows = {
      {gen_zgather_kernel(15, 8, Precision::kFloat, cuda_backend(), 0),
       {"#include <cuda_fp16.h>\n", "#define TPF 8\n",
        "  if (k >= 8) return;\n  I64 row = row0 + blockIdx.y;\n"
        "  I64 bb = row / NF, tt = row % NF;\n",
        "  const DEV __half2* xb = Z + bb * sb + tt * st;\n", "  DEV cplx* zb = z + row * 8;\n",
        "  __half2 v = xb[(I64)k * sk]; zb[k] = cmk((float)v.x, (float)v.y);\n"},
       {"Z", "z", "NF", "sb", "sk", "st", "row0"},
       8,
       1},
      {gen_zgather_kernel(33, 4, Precision::kDouble, cuda_backend(), 1),
       {"  cplx v = xb[(I64)k * sk]; zb[k] = cmk(v.x, v.y);\n", "  if (k >= 17) return;\n"},
       {"Z", "z", "NF", "sb", "sk", "st", "row0"},
       4,
       5},
      {gen_zpack_kernel(32, 16, Precision::kDouble, cuda_backend(), 1),
       {"  const DEV cplx* xb = Z + bb * sb + tt * st;\n", "  DEV cplx* zb = z + row * 16;\n",
        "  cplx xk; { cplx v = xb[(I64)k * sk]; xk = cmk(v.x, k == 0 ? (double)0 : v.y); }\n",
        "  cplx xn; { cplx v = xb[(I64)(16 - k) * sk]; xn = cmk(v.x, k == 0 ? (double)0 : v.y); "
        "}\n",
        "  double er = (double)0.5 * (xk.x + xn.x), ei = (double)0.5 * (xk.y - xn.y);\n",
        "  double or_ = (double)0.5 * (xk.x - xn.x), oi = (double)0.5 * (xk.y + xn.y);\n",
        "tw[(k) * 1]", "  zb[k] = cmk(er - ti, ei + tr);\n}\n"},
       {"Z", "z", "tw", "NF", "sb", "sk", "st", "row0"},
       16,
       1},
      {gen_zpack_kernel(64, 8, Precision::kFloat, cuda_backend(), 0),
       {"#include <cuda_fp16.h>\n",
        "  cplx xn; { __half2 v = xb[(I64)(32 - k) * sk]; xn = cmk((float)v.x, k == 0 ? (float)0 : "
        "(float)v.y); }\n",
        "__sincosf("},
       {"Z", "z", "tw", "NF", "sb", "sk", "st", "row0"},
       8,
       4},
      {gen_wscale_kernel(40, 256, Precision::kDouble, cuda_backend()),
       {"#define TPF 256\n",
        "  int tid = threadIdx.x;\n  int t = blockIdx.x;\n"
        "  I64 bb = blockIdx.y;\n  DEV double* fb = frames + (bb * NF + t) * 40;\n"
        "  for (int j = tid; j < 40; j += TPF) {\n  fb[j] = fb[j] * win[j];\n  }\n}\n"},
       {"frames", "win", "NF"},
       256,
       0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.k.launch.entry);
    for (const std::string& line : r.lines)
      EXPECT_TRUE(has(r.k.source, line)) << line << r.k.source;
    EXPECT_EQ(r.k.launch.params, r.params);
    EXPECT_EQ(r.k.launch.block, r.block);
    EXPECT_EQ(r.k.launch.blocks_per_row, r.blocks_per_row);
    // launch() below passes a literal 0 for shared memory, which holds as long as these kernels
    // ask for none.
    EXPECT_EQ(r.k.launch.shared_bytes, 0u);
  }
  // Same-precision storage writes no conversion, and float tables are never read.
  EXPECT_FALSE(has(rows[1].k.source, "(double)v"));
  // The indices follow the table order. Row 3 is the float pack kernel, which still lists tw as a
  // parameter although it takes its factors from __sincosf.
  EXPECT_FALSE(has(rows[3].k.source, "tw["));
  EXPECT_TRUE(gen_wscale_kernel(8, 32, Precision::kFloat, cuda_backend())
                  .source.find("__launch_bounds__(32)") != std::string::npos);
}

// The name carries a key made from source and entry together, so kernels that share an entry point
// but differ in length or precision are requested under different names.
kernel_function_t load(const GeneratedKernel& k) {
  const device_handle_t dev = ensure_device(test::kDevice86);
  return get_function(
      "framed_test_" + std::to_string(kernel_disk_key(k.source, k.launch.entry)) + "_", dev,
      [&] { return k.source; }, k.launch.entry.c_str());
}

// Returns void because the ASSERT macros need it; a failed one leaves this helper, not the calling
// test. args holds addresses, so the values behind them must stay alive until the call returns.
void launch(kernel_function_t fn, const GeneratedKernel& k, std::uint32_t gx, std::uint32_t gy,
            std::vector<void*> args) {
  // launch_kernel receives a bare pointer without a length, so a wrong argument count has to be
  // caught before it.
  ASSERT_EQ(args.size(), k.launch.params.size());
  ASSERT_EQ(
      launch_kernel(fn, gx, gy, k.launch.block, 0, args.data(), k.launch.entry.c_str(), nullptr),
      0);
  // Waiting here lets callers read their buffers at once and start a second chunk after the first
  // has finished.
  ASSERT_EQ(deviceSynchronize(), 0);
}

TEST(StagedInverseKernels, GatherReadsBothLayoutsInRowChunks) {
  if (!test::nvrtc_present()) GTEST_SKIP() << "no NVRTC";
  // Five bins at 4 threads need two blocks per row, and in the second block three threads find k
  // >= 5 and return without writing.
  const int n = 9, bins = n / 2 + 1, batch = 2, nf = 3, rows = batch * nf;
  const GeneratedKernel k = gen_zgather_kernel(n, 4, Precision::kDouble, cuda_backend(), 1);
  ASSERT_EQ(test::compile_problems(k.source), "");
  // spec[b][k][t] with frames adjacent (st = 1, sk = nf), and its copy with bins adjacent.
  std::vector<std::complex<double>> frames_fast =
      test::random_complex(static_cast<std::size_t>(batch) * bins * nf, 17);
  // Bin-adjacent order is also the order in which the kernel writes, row * bins + k, so this copy
  // serves as the second input and as the expected output.
  std::vector<std::complex<double>> bins_fast(frames_fast.size());
  for (int b = 0; b < batch; ++b)
    for (int kk = 0; kk < bins; ++kk)
      for (int t = 0; t < nf; ++t)
        bins_fast[(static_cast<std::size_t>(b) * nf + t) * bins + kk] =
            frames_fast[(static_cast<std::size_t>(b) * bins + kk) * nf + t];
  test::select_device(test::kDevice86);
  const kernel_function_t fn = load(k);
  const std::size_t out_bytes = static_cast<std::size_t>(rows) * bins * 16;
  std::vector<std::vector<unsigned char>> outs;
  struct Layout {
    const std::vector<std::complex<double>>* data;
    std::int64_t sb, sk, st;
  };
  // Element (b, k, t) sits at b * sb + k * sk + t * st. For (1, 3, 1) that is 15 + 9 + 1 = 25 with
  // frames adjacent and 15 + 3 + 5 = 23 with bins adjacent.
  for (const Layout& l :
       {Layout{&frames_fast, bins * nf, nf, 1}, Layout{&bins_fast, bins * nf, 1, bins}}) {
    std::vector<std::complex<double>> in = *l.data;
    DeviceBytes dZ(test::pack_complex(in, Precision::kDouble));
    // The 64 bytes past the output keep their sentinel value unless a thread writes beyond the
    // last row.
    DeviceBytes dz(std::vector<unsigned char>(out_bytes + 64, test::kSentinelByte));
    int nfi = nf;
    std::int64_t sb = l.sb, sk = l.sk, st = l.st;
    // Two chunks: rows 0..3, then rows 4..5 from row0 = 4.
    for (std::int64_t row0 : {std::int64_t{0}, std::int64_t{4}}) {
      // Row 4 is batch 1, frame 1, so the second chunk starts in the middle of a batch entry and
      // checks that row0 enters the division by NF.
      const std::uint32_t gy = row0 == 0 ? 4 : 2;
      launch(fn, k, k.launch.blocks_per_row, gy, {dZ.arg(), dz.arg(), &nfi, &sb, &sk, &st, &row0});
    }
    outs.push_back(dz.read<unsigned char>(out_bytes + 64));
  }
  EXPECT_EQ(outs[0], outs[1]);
  EXPECT_TRUE(test::sentinel_kept(outs[0], out_bytes, out_bytes + 64));
  const auto got =
      test::unpack_complex(outs[0], static_cast<std::size_t>(rows) * bins, Precision::kDouble);
  // Gathering doubles is a plain copy without arithmetic, so the difference must be exactly zero.
  EXPECT_EQ(test::max_abs_diff(got, bins_fast, got.size()), 0.0);
}

// The kernel folds n/2 + 1 bins into n/2 complex values whose inverse DFT carries the even samples
// in the real part and the odd samples in the imaginary part. The test undoes that packing on the
// host to recover the real frame.
TEST(StagedInverseKernels, PackThenInverseFftEqualsTheFrame) {
  if (!test::nvrtc_present()) GTEST_SKIP() << "no NVRTC";
  struct Case {
    Precision prec;
    int io, n;
  };
  // With 8 threads, n = 16 fills one block per row exactly, while n = 24 has 12 packed values and
  // leaves half of the second block idle.
  const Case cases[] = {{Precision::kFloat, 0, 16}, {Precision::kDouble, 1, 24}};
  for (const Case& c : cases) {
    if (test::kSanitizerBuild && c.prec != Precision::kDouble) continue;
    SCOPED_TRACE(std::to_string(c.n));
    const GeneratedKernel k = gen_zpack_kernel(c.n, 8, c.prec, cuda_backend(), c.io);
    ASSERT_EQ(test::compile_problems(k.source), "");
    const int batch = 1, nf = 3, rows = batch * nf, half = c.n / 2, nb = half + 1;
    // An io of 0 means half storage whatever the compute precision is.
    const Precision store = c.io != 0 ? c.prec : Precision::kHalf;
    // Bins adjacent within a frame (sk = 1, st = nb).
    std::vector<std::complex<double>> spec =
        test::random_complex(static_cast<std::size_t>(rows) * nb, 23);
    std::vector<std::complex<double>> junk = spec;
    for (int r = 0; r < rows; ++r) {
      // The spectrum of a real signal of even length is real at these two bins, so the reference
      // input is cleaned before it reaches irfft_batch_f64.
      spec[r * nb] = spec[r * nb].real();
      spec[r * nb + half] = spec[r * nb + half].real();
      junk[r * nb] = {junk[r * nb].real(), 3.0};
      junk[r * nb + half] = {junk[r * nb + half].real(), -1.5};
    }
    const std::vector<unsigned char> in = test::pack_complex(spec, store);
    const std::vector<unsigned char> in_junk = test::pack_complex(junk, store);
    std::vector<double> ref(static_cast<std::size_t>(rows) * c.n);
    irfft_batch_f64(spec.data(), ref.data(), rows, c.n);
    // A table of period n, because the pack step multiplies bin k by the factor of tw[k * 1]; the
    // 0 says that no Rader prime is involved.
    std::vector<std::complex<double>> tw = fft_twiddles_host(c.n, 0);
    const std::vector<unsigned char> twb = test::pack_complex(tw, c.prec);
    const std::size_t count = static_cast<std::size_t>(rows) * half;
    const std::size_t celem = 2 * test::real_bytes(c.prec);
    test::select_device(test::kDevice86);
    const kernel_function_t fn = load(k);
    std::vector<std::vector<unsigned char>> outs;
    for (const auto* input : {&in, &in_junk}) {
      DeviceBytes dZ(*input), dtw(twb), dz(std::vector<unsigned char>(count * celem, 0));
      int nfi = nf;
      std::int64_t sb = static_cast<std::int64_t>(nf) * nb, sk = 1, st = nb, row0 = 0;
      launch(fn, k, k.launch.blocks_per_row, rows,
             {dZ.arg(), dz.arg(), dtw.arg(), &nfi, &sb, &sk, &st, &row0});
      outs.push_back(dz.read<unsigned char>(count * celem));
    }
    EXPECT_EQ(outs[0], outs[1]) << "the imaginary parts of bins 0 and n/2 changed the result";
    const auto z = test::unpack_complex(outs[0], count, c.prec);
    std::vector<double> got(static_cast<std::size_t>(rows) * c.n);
    for (int r = 0; r < rows; ++r)
      for (int m = 0; m < half; ++m) {
        // A direct inverse DFT with positive exponent and a 1/half factor, kept independent of the
        // generated code and cheap enough at these lengths.
        std::complex<double> s = 0;
        for (int j = 0; j < half; ++j)
          s += z[static_cast<std::size_t>(r) * half + j] * std::polar(1.0, 2 * M_PI * j * m / half);
        s /= half;
        got[static_cast<std::size_t>(r) * c.n + 2 * m] = s.real();
        got[static_cast<std::size_t>(r) * c.n + 2 * m + 1] = s.imag();
      }
    const double tol = store == Precision::kHalf      ? 5e-3
                       : c.prec == Precision::kDouble ? 1e-11
                                                      : 2e-5;
    EXPECT_LE(test::max_abs_diff(got, ref, got.size()), tol * test::max_abs(ref, ref.size()));
  }
}

// Each thread strides through the frame by the block size: with n = 20 and 8 threads, thread 3
// scales samples 3, 11 and 19, and thread 4 stops after 12.
TEST(StagedInverseKernels, WindowScaleMultipliesEveryFrameInPlace) {
  if (!test::nvrtc_present()) GTEST_SKIP() << "no NVRTC";
  const int n = 20, batch = 2, nf = 3;
  const GeneratedKernel k = gen_wscale_kernel(n, 8, Precision::kFloat, cuda_backend());
  ASSERT_EQ(test::compile_problems(k.source), "");
  std::vector<double> frames = test::random_real(static_cast<std::size_t>(batch) * nf * n, 5);
  std::vector<double> win = test::random_real(n, 6);
  const std::vector<unsigned char> fb = test::pack_real(frames, Precision::kFloat);
  const std::vector<unsigned char> wb = test::pack_real(win, Precision::kFloat);
  // Both factors are rounded to float before the single multiplication, just as the kernel sees
  // them, which is what allows the exact comparison at the end.
  std::vector<float> want(frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i)
    want[i] = static_cast<float>(frames[i]) * static_cast<float>(win[i % n]);
  test::select_device(test::kDevice86);
  const kernel_function_t fn = load(k);
  DeviceBytes dframes(fb), dwin(wb);
  int nfi = nf;
  // The grid is one block per frame along x and one row per batch entry along y; the contract's
  // blocks_per_row is 0 here and cannot be used.
  launch(fn, k, nf, batch, {dframes.arg(), dwin.arg(), &nfi});
  EXPECT_EQ(dframes.read<float>(frames.size()), want);
}

}  // namespace
}  // namespace wispen::codegen
