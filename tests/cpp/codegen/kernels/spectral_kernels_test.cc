// The spectral statistics kernel generators: keys, contracts, the lines that fix each
// statistic's arithmetic and reductions, and every statistic for (compute, storage) double,
// float and float over half, with the gradients in float and double, compiled by the real NVRTC
// for compute_75 and sm_86. Execution is tested through _nvrun
// (tests/python/nvrun_spectral_cases.py).
#include "codegen/kernels/features/spectral_kernels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codegen/cuda_backend.h"
#include "codegen/kernels/kernel_case_tables.h"
#include "codegen/kernels/kernel_harness.h"
#include "codegen/kernels/one_program.h"
#include "codegen/kernels/precision_shorthands.h"
#include "codegen/kernels/text_search.h"
#include "codegen/prelude.h"

namespace wispen::codegen {
namespace {

using test::has;
using test::kD;
using test::kF;
using test::kH;
using test::one_program;

// Holds the spectral generators to exact text fragments, then to a real compile. The first test
// builds two forward and two adjoint kernels, checks their keys and launch data in one loop, and
// searches their sources and a few further ones for the lines that carry the mathematics. Matching
// is by substring with spaces and newlines included, so a mere change of indentation in a
// generator fails here. The second test joins a table of kernels into one program and expects the
// compiler to report nothing.
TEST(SpectralKernels, KeysContractsAndLines) {
  const Backend& d = cuda_backend();
  // The comparison below is on whole vectors, so parameter order counts as well as the names.
  const std::vector<std::string> fwd = {"M", "out", "n", "fstep", "pp", "amin", "roll"};
  const std::vector<std::string> adj = {"M", "gy", "gM", "n", "fstep", "pp", "amin"};
  struct Case {
    GeneratedKernel k;
    const char* key;
    unsigned shared;
  };
  // Keys read statistic, compute code, then storage code for forward kernels: spectral_3_1_0 is
  // statistic 3, float compute, half storage. Adjoint keys have no storage code. Shared memory is
  // two arrays of 256 compute values, 2 * 256 * 8 = 4096 bytes in double and 2048 in float.
  const Case cases[] = {
      {gen_spectral_kernel(0, kD, kD, d), "spectral_0_2_2", 4096},
      {gen_spectral_kernel(3, kF, kH, d), "spectral_3_1_0", 2048},
      {gen_spectral_adj_kernel(1, kD, d), "spectral_adj_1_2", 4096},
      {gen_spectral_adj_kernel(2, kF, d), "spectral_adj_2_1", 2048},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.k.key, c.key);
    EXPECT_EQ(c.k.launch.block, 256u);
    EXPECT_EQ(c.k.launch.shared_bytes, c.shared) << c.key;
    EXPECT_EQ(c.k.launch.params, has(c.k.key, "adj") ? adj : fwd) << c.key;
    EXPECT_FALSE(has(c.k.source, "__launch_bounds__")) << c.key;
    EXPECT_EQ(c.k.source.substr(c.k.source.size() - 2), "}\n");
  }
  EXPECT_EQ(spectral_key(2, kF, kH), "spectral_2_1_0");
  EXPECT_EQ(spectral_adj_key(0, kD), "spectral_adj_0_2");
  // A rfind that may only match at position 0 is a starts-with test. Half storage needs its header
  // ahead of everything that names __half.
  EXPECT_EQ(cases[0].k.source.rfind(codegen_prelude(d), 0), 0u);
  EXPECT_EQ(cases[1].k.source.rfind("#include <cuda_fp16.h>\n", 0), 0u);

  const std::string centroid = cases[0].k.source;
  EXPECT_TRUE(has(centroid,
                  "  double* red0 = (double*)smem;\n"
                  "  double* red1 = (double*)(smem + 256 * sizeof(double));\n"));
  EXPECT_TRUE(has(centroid, "    a0 += v; a1 += (fstep * (double)i) * v;\n"));
  // Thread 0 gathers the totals by halving: s runs 128, 64, down to 1, eight rounds for 256 slots.
  // The barrier sits outside the if so that every thread reaches it, and it makes each round's
  // sums visible before the next round reads them.
  EXPECT_TRUE(has(centroid,
                  "  red0[tid] = a0; red1[tid] = a1;\n  __syncthreads();\n"
                  "  for (int s = 128; s > 0; s >>= 1) {\n"
                  "    if (tid < s) { red0[tid] += red0[tid + s]; red1[tid] += "
                  "red1[tid + s]; }\n    __syncthreads();\n  }\n"));
  // The denominator is raised to 1e-10 before the division, so two zero sums give 0 / 1e-10 = 0
  // and not NaN.
  EXPECT_TRUE(has(centroid,
                  "  if (tid == 0) { double s0 = red0[0]; if (s0 < (double)1e-10) s0 = "
                  "(double)1e-10; out[blockIdx.x] = (double)(red1[0] / s0); }\n"));
  const std::string rolloff = cases[1].k.source;
  // If the running sum never reaches the threshold, kk leaves the loop equal to n and is pulled
  // back to the last bin: 513 becomes 512. The product is formed in float and rounded to half at
  // the store.
  EXPECT_TRUE(has(rolloff,
                  "    for (; kk < n; ++kk) { acc += (float)M[base + kk]; if (acc >= thr) "
                  "break; }\n    if (kk >= n) kk = n - 1;\n"
                  "    out[blockIdx.x] = __float2half_rn((float)(fstep * (float)kk));\n"));
  const std::string bw = gen_spectral_kernel(1, kF, kF, d).source;
  // An exponent of exactly 2 takes the d * d and square root path; other exponents use powf for
  // both the power and the root, for example 3 and 1 / 3.
  EXPECT_TRUE(has(bw, "  bool sq = pp == (float)2;\n  __syncthreads();\n"));
  EXPECT_TRUE(has(bw, "    a2 += v * (sq ? d * d : powf(d, pp));\n"));
  EXPECT_TRUE(has(bw, "(float)(sq ? sqrtf(red0[0] / s0) : powf(red0[0] / s0, ((float)1 / pp)))"));
  const std::string flat = gen_spectral_kernel(2, kD, kD, d).source;
  // The geometric mean comes from the mean of logarithms. For pw = 1 and 4 it is exp(log(4) / 2) =
  // 2, the arithmetic mean is 2.5, and the flatness is 0.8.
  EXPECT_TRUE(has(flat, "    a0 += pw; a1 += log(pw);\n"));
  EXPECT_TRUE(has(flat,
                  "out[blockIdx.x] = (double)((exp(red1[0] / (double)n)) / (red0[0] / "
                  "(double)n));\n"));
  // Every stat other than 0, 1 and 2 writes the rolloff text.
  EXPECT_EQ(gen_spectral_kernel(7, kF, kF, d).source, gen_spectral_kernel(3, kF, kF, d).source);

  const std::string gbw = cases[2].k.source;
  // Below the floor the forward denominator is a constant, so m = 0 removes the gradient terms
  // that come from differentiating it.
  EXPECT_TRUE(has(gbw, "  double m = D < (double)1e-10 ? (double)0 : (double)1;\n"));
  EXPECT_TRUE(has(gbw,
                  "    a3 += sq ? v * (double)2 * d : v * pp * pow(q, (pp - (double)1)) * "
                  "sg;\n"));
  // This is the outer derivative of bwp to the power 1 / pp. At pp = 2 the general exponent (1 -
  // pp) / pp is -1 / 2, which is what the square root branch computes.
  EXPECT_TRUE(has(gbw,
                  "  double w = g * ((double)1 / pp) * (sq ? (double)1 / sqrt(bwp) : "
                  "pow(bwp, (((double)1 - pp) / pp)));\n"));
  EXPECT_TRUE(has(gbw,
                  "    gM[base + i] = w * ((sq ? d * d : pow(q, pp)) - R * dc - bwp * m) / "
                  "s0;\n"));
  EXPECT_TRUE(has(cases[3].k.source,
                  "    gM[base + i] = w * (((float)1) / pw - ((float)1) / a) "
                  "* ((float)2) * v * mask;\n"));
  // The quotient rule gives (frequency - centroid) / sum for each bin. Threads stride by the block
  // size, so each bin is written once: with n = 513, thread 0 takes bins 0, 256 and 512.
  EXPECT_TRUE(has(gen_spectral_adj_kernel(0, kF, d).source,
                  "  for (I64 i = tid; i < n; i += 256)\n"
                  "    gM[base + i] = g * (fstep * (float)i - c * m) / s0;\n"));
}

TEST(SpectralKernels, EveryStatisticCompilesWithTheRealNvrtc) {
  if (!test::nvrtc_present()) GTEST_SKIP() << "no NVRTC";
  const Backend& d = cuda_backend();
  std::vector<GeneratedKernel> ks = test::spectral_compile_table(d);
  // Sanitizer builds keep only the first kernel of the table.
  if (test::kSanitizerBuild) ks.resize(1);
  EXPECT_EQ(test::compile_problems(one_program(ks)), "");
}

}  // namespace
}  // namespace wispen::codegen
