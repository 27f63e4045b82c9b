// The dB kernel generators: keys, contracts, the lines that fix each kernel's arithmetic and
// reductions, and both precisions compiled by the real NVRTC for compute_75 and sm_86. Execution
// is tested through _nvrun (tests/python/nvrun_db_cases.py).
#include "codegen/kernels/features/db_kernels.h"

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
using test::one_program;

TEST(DbKernels, KeysContractsAndLines) {
  const Backend& d = cuda_backend();
  const std::string prelude = codegen_prelude(d);
  struct Case {
    GeneratedKernel k;
    const char* key;
    const char* entry;
    // One real per thread per reduction array: 256 threads times 8 bytes is 2048 in double, and
    // the adjoint keeps two arrays, so 4096. The inverse reduces nothing and needs none.
    unsigned shared;
    std::vector<std::string> params;
  };
  const std::vector<std::string> fwd = {"S", "out", "n", "mul", "amin", "cref", "topdb", "hastop"};
  const std::vector<std::string> adj = {"S", "g", "gS", "n", "mul", "amin", "topdb", "hastop"};
  const std::vector<std::string> inv = {"D", "out", "total", "mul", "ref"};
  // Later checks pick kernels by position: even indices are double, odd ones float, in the order
  // forward, adjoint, inverse.
  const Case cases[] = {
      {gen_db_kernel(kD, d), "db_2", "wispen_db", 2048, fwd},
      {gen_db_kernel(kF, d), "db_1", "wispen_db", 1024, fwd},
      {gen_db_adj_kernel(kD, d), "db_adj_2", "wispen_db_adj", 4096, adj},
      {gen_db_adj_kernel(kF, d), "db_adj_1", "wispen_db_adj", 2048, adj},
      {gen_db_inv_kernel(kD, d), "db_inv_2", "wispen_db_inv", 0, inv},
      {gen_db_inv_kernel(kF, d), "db_inv_1", "wispen_db_inv", 0, inv},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.k.key, c.key);
    EXPECT_EQ(c.k.launch.entry, c.entry);
    EXPECT_EQ(c.k.launch.block, 256u);
    EXPECT_EQ(c.k.launch.shared_bytes, c.shared) << c.key;
    EXPECT_EQ(c.k.launch.params, c.params) << c.key;
    // The prelude first, then no macro of the kernel's own.
    ASSERT_EQ(c.k.source.rfind(prelude, 0), 0u) << c.key;
    // The prefix check before this is fatal because the substr here is only meaningful once the
    // prelude is known to lead the source.
    EXPECT_FALSE(has(c.k.source.substr(prelude.size()), "#define")) << c.key;
    EXPECT_FALSE(has(c.k.source, "log10")) << c.key;
    EXPECT_FALSE(has(c.k.source, "__launch_bounds__")) << c.key;
    EXPECT_EQ(c.k.source.substr(c.k.source.size() - 2), "}\n");
  }
  const std::string f64 = cases[0].k.source, f32 = cases[1].k.source;
  EXPECT_TRUE(has(f64,
                  "  double* red = (double*)smem;\n  int tid = threadIdx.x;\n"
                  "  I64 base = (I64)blockIdx.x * n;\n"
                  "  double inv10 = (double)0.43429448190325176;\n"
                  "  double pk = -(double)1e308;\n"))
      << f64;
  // Natural log times inv10 gives the decimal log: v = 100 gives about 4.605 * 0.4343 = 2, so with
  // mul = 10 the level is 20 before cref is subtracted.
  EXPECT_TRUE(has(f64, "  double d = mul * log(v) * inv10 - cref;\n"));
  EXPECT_TRUE(has(f32, "  float d = mul * logf(v) * inv10 - cref;\n"));
  // The double start value of 1e308 in size lies outside the float range, which ends near 3.4e38,
  // so float has its own.
  EXPECT_TRUE(has(f32, "  float pk = -3.0e38f;\n"));
  // The floor: leave before any barrier without it; the block maximum, then the clamp pass.
  EXPECT_TRUE(has(f64, "  if (hastop == 0) return;\n  red[tid] = pk;\n  __syncthreads();\n"));
  // The clamp reads the maximum from red[0]: with a peak of 5 and topdb of 80, levels below -75
  // are raised to -75.
  EXPECT_TRUE(has(f64,
                  "  double lo = red[0] - topdb;\n  for (I64 i = tid; i < n; i += 256)\n"
                  "    if (out[base + i] < lo) out[base + i] = lo;\n}\n"));

  const std::string adj64 = cases[2].k.source;
  // The second array starts 256 * 8 = 2048 bytes in, right behind the first, and fills the rest of
  // the 4096.
  EXPECT_TRUE(has(adj64, "  double* red1 = (double*)(smem + 256 * sizeof(double));\n"));
  EXPECT_TRUE(has(adj64, "      double u = mul * log(v) * inv10;\n"));
  EXPECT_TRUE(has(adj64, "      else if (u == lo) routed += (double)0.5 * (double)g[base + i];\n"));
  EXPECT_TRUE(has(adj64, "    double share = red0[0] / red1[0];\n"));
  // Inputs below amin get a zero gradient in both forms of this line, the one dividing by v and
  // the one dividing by s.
  EXPECT_TRUE(has(adj64, "      gS[base + i] = s < amin ? (double)0 : gd * mul * inv10 / v;\n"));
  EXPECT_TRUE(has(adj64,
                  "    gS[base + i] = s < amin ? (double)0 : (double)g[base + i] * mul * "
                  "inv10 / s;\n"));
  EXPECT_TRUE(has(cases[3].k.source, "      float u = mul * logf(v) * inv10;\n"));

  // The inverse undoes the log: D = 20 with mul = 10 gives exp(2 * 2.302585) = 100, times ref. The
  // i < total test keeps threads of the last block from writing past the end.
  EXPECT_TRUE(has(cases[4].k.source,
                  "  I64 i = (I64)blockIdx.x * 256 + threadIdx.x;\n  if (i < total)\n"
                  "    out[i] = ref * exp((double)D[i] / mul * (double)2.302585092994046);\n"));
  EXPECT_TRUE(has(cases[5].k.source,
                  "    out[i] = ref * expf((float)D[i] / mul * (float)2.302585092994046);\n"));
}

TEST(DbKernels, BothPrecisionsCompileWithTheRealNvrtc) {
  if (!test::nvrtc_present()) GTEST_SKIP() << "no NVRTC";
  const Backend& d = cuda_backend();
  std::vector<GeneratedKernel> ks = test::db_compile_table(d);
  // A sanitizer build compiles just the first kernel of the table.
  if (test::kSanitizerBuild) ks.resize(1);
  EXPECT_EQ(test::compile_problems(one_program(ks)), "");
}

}  // namespace
}  // namespace wispen::codegen
