// The frame feature kernel generators: the lines that fix each kernel's arithmetic (reflection,
// reductions, strict comparisons, guards), the tonnetz basis as literal constants, the launch
// contracts, and every forward (compute, storage) pair and gradient precision compiled by the
// real NVRTC for compute_75 and sm_86. Execution is tested through _nvrun
// (tests/python/nvrun_frame_feature_cases.py).
#include "codegen/kernels/frame_features/frame_feature_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "codegen/cuda_backend.h"
#include "codegen/kernels/kernel_case_tables.h"
#include "codegen/kernels/kernel_harness.h"
#include "codegen/kernels/precision_shorthands.h"
#include "codegen/kernels/text_search.h"

namespace wispen::codegen {
namespace {

using test::has;
using test::kD;
using test::kF;
using test::kH;

// Precision arguments run compute first, storage second. The expected fragments include
// indentation and newlines, so a change of layout in a generator fails here even when the
// arithmetic is the same.
TEST(FrameFeatureKernels, LinesAndContracts) {
  const Backend& d = cuda_backend();
  const GeneratedKernel rms = gen_rms_kernel(kD, kD, d);
  EXPECT_EQ(rms.launch.entry, "wispen_rms");
  EXPECT_EQ(rms.launch.block, 256u);
  // 256 threads times 8 bytes of double. The half storage kernel below needs 1024, because its
  // reduction runs in float at 4 bytes per thread.
  EXPECT_EQ(rms.launch.shared_bytes, 2048u);
  EXPECT_EQ(rms.launch.params, (std::vector<std::string>{"x", "out", "length", "frames",
                                                         "frame_length", "hop", "pad"}));
  EXPECT_TRUE(has(rms.source, "  double* red = (double*)smem;\n")) << rms.source;
  // C's % keeps the sign of q, so negative positions need the added period before the fold. With
  // length 5 and period 8, q = -2 becomes 6 and then 2, and q = 5 becomes 3.
  EXPECT_TRUE(has(rms.source,
                  "      q %= period; if (q < 0) q += period;\n"
                  "      if (q >= length) q = period - q;\n"));
  EXPECT_TRUE(has(rms.source, "  out[row] = (double)(sqrt(red[0] / (double)frame_length));\n"));
  const GeneratedKernel half = gen_rms_kernel(kF, kH, d);
  // rfind with start 0 can match only at the front, so this demands that the header is the very
  // first line of the source.
  EXPECT_EQ(half.source.rfind("#include <cuda_fp16.h>\n", 0), 0u);
  EXPECT_EQ(half.launch.shared_bytes, 1024u);
  EXPECT_TRUE(has(half.source, "  float v = (float)x[batch * length + q];\n"));
  EXPECT_TRUE(has(half.source,
                  "  out[row] = __float2half_rn((float)(sqrtf(red[0] / (float)frame_length)));\n"));
  EXPECT_FALSE(has(gen_rms_kernel(kF, kF, d).source, "cuda_fp16"));

  const GeneratedKernel adj = gen_rms_adj_kernel(kF, d);
  EXPECT_EQ(adj.launch.shared_bytes, 0u);
  // These are the positions that the forward reflection folds onto sample n. With length 5, period
  // 8 and n = 2 they are 2, -2, 6 and -6, and each folds back to 2.
  EXPECT_TRUE(has(adj.source, "  I64 cand[4] = {n, -n, period - n, n - period};\n"));
  // The derivative of sqrt(sum / N) by a sample x is x / (N * rms), which is where the divisor
  // frame_length * rv comes from.
  EXPECT_TRUE(
      has(adj.source, "      sum += gy[batch * frames + t] / ((float)frame_length * rv);\n"));

  const GeneratedKernel onset = gen_onset_kernel(kF, kH, d);
  EXPECT_EQ(onset.launch.shared_bytes, 1024u);
  EXPECT_TRUE(has(onset.source, "  if (d > 0) sum += d;\n"));
  EXPECT_TRUE(has(onset.source, "  out[row] = __float2half_rn((float)(red[0] / (float)bins));\n"));
  const GeneratedKernel onset_adj = gen_onset_adj_kernel(kD, d);
  // A bin enters two differences, its own frame's with a plus and the next frame's with a minus.
  // This is the minus part; the last frame has no successor, and the strict > matches the
  // forward's d > 0, so ties pass no gradient.
  EXPECT_TRUE(has(onset_adj.source,
                  "    if (frame + 1 < frames && m[(row + 1) * bins + k] > m[row * bins + k])\n"
                  "      g -= gy[row + 1] / (double)bins;\n"));

  const GeneratedKernel tz = gen_tonnetz_kernel(kD, kD, d);
  // Row 0, pitch 2 of the basis: sin(2 * 7 pi / 6) = sin(pi / 3).
  EXPECT_TRUE(has(tz.source, "      case 2: return (double)0.8660254037844386;\n"));
  // A row whose sum is zero gives zeros instead of dividing 0 by 0.
  EXPECT_TRUE(
      has(tz.source, "  out[row * 6 + d] = (double)(sum > 0 ? value / sum : (double)0);\n"));
  EXPECT_TRUE(has(gen_tonnetz_kernel(kF, kF, d).source,
                  "__device__ __forceinline__ float "
                  "wispen_tonnetz_basis(int d, int p) {\n"));
  const GeneratedKernel tz_adj = gen_tonnetz_adj_kernel(kD, d);
  // This has the shape of the quotient rule: value / sum depends on an entry through both the
  // value and the sum.
  EXPECT_TRUE(has(tz_adj.source, "  gc[row * 12 + p] = (projected - dot) / sum;\n"));
  EXPECT_EQ(tz_adj.launch.params, (std::vector<std::string>{"c", "gy", "gc", "rows"}));
}

// The basis text holds the stored constants: the circles of fifths, minor and major thirds.
TEST(FrameFeatureKernels, TonnetzBasisIsTheTonalCentroidTable) {
  const std::string text = emit_tonnetz_basis_function("double", cuda_backend());
  const double pi = std::acos(-1.0);
  const double angle[3] = {7 * pi / 6, 3 * pi / 2, 2 * pi / 3};
  const double radius[3] = {1, 1, 0.5};
  // The position carries over from row to row, so the cases must appear in order and a column
  // search cannot match an earlier row.
  std::size_t at = 0;
  for (int d = 0; d < 6; ++d) {
    at = text.find("    case " + std::to_string(d) + ": switch (p) {\n", at);
    ASSERT_NE(at, std::string::npos) << d;
    for (int p = 0; p < 12; ++p) {
      const std::string head = "      case " + std::to_string(p) + ": return (double)";
      at = text.find(head, at);
      ASSERT_NE(at, std::string::npos) << d << " " << p;
      // stod stops at the first character that is not part of the number, so the rest of the text
      // is harmless.
      const double value = std::stod(text.substr(at + head.size()));
      // Each circle owns two rows, sine at even d and cosine at odd d: d = 5 is the cosine row of
      // angle[2] with radius 0.5.
      const double a = angle[d / 2] * p;
      const double want = radius[d / 2] * (d % 2 == 0 ? std::sin(a) : std::cos(a));
      EXPECT_NEAR(value, want, 1e-14) << d << " " << p;
      // Exact zeros come out of sin and cos as tiny residues, for example at d = 0, p = 6, where
      // the angle is 7 pi. The table must store a true 0 there.
      if (std::abs(want) < 1e-12) {
        EXPECT_EQ(value, 0.0) << d << " " << p;
      }
    }
  }
}

TEST(FrameFeatureKernels, EveryPrecisionCompilesWithTheRealNvrtc) {
  if (!test::nvrtc_present()) GTEST_SKIP() << "no NVRTC";
  const Backend& d = cuda_backend();
  const std::vector<GeneratedKernel> ks = test::frame_feature_compile_table(d);
  for (const GeneratedKernel& k : ks) {
    EXPECT_EQ(test::compile_problems(k.source), "") << k.launch.entry;
  }
}

}  // namespace
}  // namespace wispen::codegen
