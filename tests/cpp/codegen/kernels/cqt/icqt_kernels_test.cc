// The direct inverse constant-Q generators: worked lines, keys and contracts, real NVRTC
// compiles, and runs on the CPU executor against host sums: dual-frame synthesis with the
// zeroed interpolation bins, and the overlap-add mean with its gaps, single and triple cover and
// the accumulation over two octaves. Random inputs come from a fixed seed that failures print.
#include "codegen/kernels/cqt/icqt_kernels.h"

#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "codegen/cuda_backend.h"
#include "codegen/kernels/cqt/launch_grid.h"
#include "codegen/kernels/kernel_case_tables.h"
#include "codegen/kernels/kernel_harness.h"
#include "codegen/kernels/precision_shorthands.h"
#include "codegen/kernels/text_search.h"

namespace wispen::codegen {
namespace {

using test::DeviceBytes;
using test::has;
using test::kD;
using test::with_grid;
using cvec = std::vector<std::complex<double>>;
// Every random input adds its own offset to this seed, so no two of them share a stream.
constexpr std::uint32_t kIcqtSeed = 3503;

TEST(IcqtKernels, LinesKeysAndContracts) {
  const Backend& d = cuda_backend();
  const GeneratedKernel dual = gen_icqtdual_kernel(kD, d);
  EXPECT_EQ(dual.key, "icqt_dual_2");
  // The store stands outside the half_d test, so bins from half_d up are overwritten with zero
  // rather than left stale. With half_f 9 and half_d 5, g = 16 is frame 1, bin 7, and stores zero.
  EXPECT_TRUE(
      has(dual.source,
          "  if (g >= nf * half_f) return;\n"
          "  I64 t = g / half_f; int j = (int)(g % half_f);\n  I64 batch = blockIdx.y;\n"
          "  cplx acc = cmk(0, 0);\n  if (j < half_d) {\n    for (int k = 0; k < rows; ++k)\n"
          "      acc = cadd(acc, cmul(C[((I64)batch * n_bins + row_lo + k) * nf + t],\n"
          "                           D[(I64)k * half_d + j]));\n  }\n"
          "  Xf[((I64)batch * nf + t) * half_f + j] = acc;\n}\n"))
      << dual.source;
  EXPECT_EQ(dual.launch.params, (std::vector<std::string>{"C", "Xf", "D", "nf", "half_f", "half_d",
                                                          "rows", "n_bins", "row_lo"}));
  const GeneratedKernel ola = gen_icqtola_kernel(Precision::kFloat, d);
  EXPECT_EQ(ola.key, "icqt_ola_1");
  // The covering frames come in closed form: span 4, h 3, t = 6 gives f_lo = 1, f_hi = 2. The test
  // t >= span matters because division truncates toward zero: t = 3 would give -1 / 3 + 1 = 1 and
  // lose frame 0. Where no frame covers t the loop is empty and cov, zero or negative, is raised
  // to 1, so y gains 0.
  EXPECT_TRUE(has(ola.source,
                  "  I64 f_hi = t / h; if (f_hi > nf - 1) f_hi = nf - 1;\n"
                  "  I64 f_lo = t >= span ? (t - span) / h + 1 : 0;\n  float acc = (float)0;\n"
                  "  for (I64 f = f_lo; f <= f_hi; ++f)\n"
                  "    acc += frames[((I64)batch * nf + f) * span + (t - f * h)];\n"
                  "  I64 cov = f_hi - f_lo + 1; if (cov < 1) cov = 1;\n"
                  "  y[(I64)batch * T + t] += acc * scale / (float)cov;\n}\n"))
      << ola.source;
  EXPECT_EQ(ola.launch.params,
            (std::vector<std::string>{"frames", "y", "T", "nf", "span", "h", "scale"}));
  for (const GeneratedKernel* k : {&dual, &ola}) {
    EXPECT_EQ(k->launch.block, 256u);
    EXPECT_EQ(k->launch.shared_bytes, 0u);
  }
  EXPECT_NE(gen_icqtdual_kernel(Precision::kFloat, d).key, dual.key);
  EXPECT_NE(gen_icqtola_kernel(kD, d).key, ola.key);
  EXPECT_THROW(gen_icqtdual_kernel(Precision::kHalf, d), std::invalid_argument);
  EXPECT_THROW(gen_icqtola_kernel(Precision::kHalf, d), std::invalid_argument);
}

TEST(IcqtKernels, BothPrecisionsCompileWithTheRealNvrtc) {
  if (!test::nvrtc_present()) GTEST_SKIP() << "no NVRTC";
  const Backend& d = cuda_backend();
  std::vector<GeneratedKernel> ks = test::icqt_compile_table(d);
  if (test::kSanitizerBuild) ks.resize(1);
  for (const GeneratedKernel& k : ks) EXPECT_EQ(test::compile_problems(k.source), "") << k.key;
}

TEST(IcqtKernels, DualSynthesisAndOverlapAddMatchHostSums) {
  if (test::kSanitizerBuild) GTEST_SKIP() << "executions run in the forward tests there";
  SCOPED_TRACE("seed " + std::to_string(kIcqtSeed));
  test::select_device(test::kDevice86);
  const Backend& d = cuda_backend();
  // Three rows from bin 2 of six leave bins on both sides, so a lost row_lo or a wrong batch
  // stride changes the sums.
  const int batch = 2, n_bins = 6, rows = 3, row_lo = 2, half_d = 5, half_f = 9;
  const std::int64_t nf = 4;
  const cvec C = test::random_complex(batch * n_bins * nf, kIcqtSeed);
  const cvec D = test::random_complex(rows * half_d, kIcqtSeed + 1);
  // The output starts as 4 + 4i, so a zero read back later must have been stored by the kernel.
  DeviceBytes dC(C), dD(D), dX(cvec(batch * nf * half_f, {4.0, 4.0}));
  // The launch takes addresses, so each scalar needs a variable as wide as the kernel's parameter:
  // 64 bits for nf, int for the others.
  std::int64_t nfv = nf;
  int hf = half_f, hd = half_d, rowsv = rows, nbins = n_bins, rlo = row_lo;
  // The grid is sized from 4 * 9 = 36 elements per batch item; the other 220 threads of the block
  // leave through the guard.
  test::run_kernel(test::kDevice86, with_grid(gen_icqtdual_kernel(kD, d), nf * half_f), batch,
                   {dC.arg(), dX.arg(), dD.arg(), &nfv, &hf, &hd, &rowsv, &nbins, &rlo});
  const cvec X = dX.read<std::complex<double>>(batch * nf * half_f);
  double err = 0.0, mx = 0.0;
  for (int b = 0; b < batch; ++b) {
    for (std::int64_t t = 0; t < nf; ++t) {
      for (int j = 0; j < half_f; ++j) {
        std::complex<double> ref = 0.0;
        // The test on j inside the loop condition leaves the reference at zero for the
        // interpolated bins.
        for (int k = 0; j < half_d && k < rows; ++k)
          ref += C[(b * n_bins + row_lo + k) * nf + t] * D[k * half_d + j];
        const std::complex<double> v = X[(b * nf + t) * half_f + j];
        if (j >= half_d) {
          // Exact equality is right here, since no arithmetic touches these bins.
          EXPECT_EQ(v, std::complex<double>(0.0, 0.0)) << j;
        }
        err = std::max(err, std::abs(v - ref)), mx = std::max(mx, std::abs(ref));
      }
    }
  }
  EXPECT_LE(err, 1e-13 * mx);

  // Overlap-add: span 4, hop 3 (cover 1 or 2) and then span 6, hop 2 (cover up to 3) into the
  // same y; samples past the last frame keep their value. A third run with hop 5 > span 2
  // leaves gaps.
  struct Octave {
    int span, h;
    double scale;
  };
  // With four frames the octaves reach samples 13, 12 and 17, each being 3 * h + span.
  const Octave octaves[] = {{4, 3, 1.0}, {6, 2, 2.0}, {2, 5, 4.0}};
  const std::int64_t T = 300;  // past every octave's reach: two blocks, most samples uncovered
  std::vector<double> y = test::random_real(batch * T, kIcqtSeed + 2);
  // The device buffer is filled once, before the loop, so each run adds to the result of the one
  // before, as the host does in y.
  DeviceBytes dy(y);
  // Span, hop and scale are launch arguments, so one kernel serves all three octaves.
  const GeneratedKernel ola = with_grid(gen_icqtola_kernel(kD, d), T);
  int seed = 3;
  for (const Octave& o : octaves) {
    const std::vector<double> frames = test::random_real(batch * nf * o.span, kIcqtSeed + seed++);
    DeviceBytes df(frames);
    std::int64_t Tv = T;
    int span = o.span, h = o.h;
    double scale = o.scale;
    test::run_kernel(test::kDevice86, ola, batch,
                     {df.arg(), dy.arg(), &Tv, &nfv, &span, &h, &scale});
    for (int b = 0; b < batch; ++b) {
      for (std::int64_t t = 0; t < T; ++t) {
        double sum = 0.0;
        int cov = 0;
        for (std::int64_t f = 0; f < nf; ++f) {
          // The host finds the cover by testing every frame, independently of the kernel's closed
          // form. For span 2, hop 5, samples 2 to 4 lie in no frame.
          if (t >= f * o.h && t < f * o.h + o.span) {
            sum += frames[(b * nf + f) * o.span + (t - f * o.h)];
            ++cov;
          }
        }
        // Uncovered samples are skipped, which also avoids dividing by zero; the kernel gets the
        // same result by adding zero.
        if (cov > 0) y[b * T + t] += o.scale * sum / cov;
      }
    }
  }
  const std::vector<double> got = dy.read<double>(batch * T);
  // The added 1 keeps the bound from vanishing where y is near zero.
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_NEAR(got[i], y[i], 1e-13 * (1.0 + std::abs(y[i]))) << i;
}

}  // namespace
}  // namespace wispen::codegen
