// The spectral contrast kernel generators (sort and histogram variants): keys, contracts, the
// lines that fix the selection, tie and contrast arithmetic, and every kernel for (compute,
// storage) double, float and float over half, with the gradients in float and double, compiled
// by the real NVRTC for compute_75 and sm_86. Execution is tested through _nvrun
// (tests/python/nvrun_contrast_cases.py).
#include "codegen/kernels/features/contrast_kernels.h"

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

// Six kernels are generated up front and one loop checks them all, so a changed key, entry name,
// parameter order or shared memory size shows up as a mismatch in one row of the table.
TEST(ContrastKernels, KeysContractsAndSharedSizes) {
  const Backend& d = cuda_backend();
  // The adjoint list differs from the forward one only in having gy and gM where out stands. The
  // vectors are compared element by element, so a swapped pair of parameters fails as well as a
  // missing one.
  const std::vector<std::string> fwd = {"M", "out", "bt", "bq", "n", "nbands", "amin", "linear"};
  const std::vector<std::string> adj = {"M", "gy",     "gM",   "bt",    "bq",
                                        "n", "nbands", "amin", "linear"};
  struct Case {
    GeneratedKernel k;
    const char* key;
    const char* entry;
    unsigned shared;
  };
  // The key digits give the precision: 2 for double, 1 for float, 0 for half. A key with two
  // digits names compute then storage, while both adjoint generators put a single digit in theirs.
  // The sort kernels state 0 shared bytes because their need grows with the padded band width,
  // which contrast_sort_shared_bytes computes below.
  const Case cases[] = {
      {gen_contrast_kernel(kD, kD, d), "contrast_2_2", "wispen_contrast", 0},
      {gen_contrast_kernel(kF, kH, d), "contrast_1_0", "wispen_contrast", 0},
      {gen_contrast_adj_kernel(kF, d), "contrast_adj_1", "wispen_contrast_adj", 0},
      {gen_contrastg_kernel(kD, kD, d), "contrastg_2_2", "wispen_contrastg", 2112},
      {gen_contrastg_kernel(kF, kH, d), "contrastg_1_0", "wispen_contrastg", 2112},
      {gen_contrastg_adj_kernel(kD, kD, d), "contrastg_adj_2", "wispen_contrastg_adj", 2112},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.k.key, c.key);
    EXPECT_EQ(c.k.launch.entry, c.entry);
    EXPECT_EQ(c.k.launch.block, 256u);
    EXPECT_EQ(c.k.launch.shared_bytes, c.shared) << c.key;
    EXPECT_EQ(c.k.launch.params, has(c.k.key, "adj") ? adj : fwd) << c.key;
    EXPECT_FALSE(has(c.k.source, "__launch_bounds__")) << c.key;
    // The start position is size() - 2, so an empty source would wrap around and make substr throw
    // instead of failing the comparison.
    EXPECT_EQ(c.k.source.substr(c.k.source.size() - 2), "}\n");
  }
  // rfind with position 0 can match only at the very start, which makes these two lines prefix
  // tests: the prelude comes first in the double kernel, the half header first in the half one.
  EXPECT_EQ(cases[0].k.source.rfind(codegen_prelude(d), 0), 0u);
  EXPECT_EQ(cases[1].k.source.rfind("#include <cuda_fp16.h>\n", 0), 0u);
  // The drivers' reservations: 8·w / 12·w bytes in double, 4·w / 8·w in float (half sorts in
  // float).
  EXPECT_EQ(contrast_sort_shared_bytes(kD, 1024, false), 8192u);
  // The adjoint sort carries a 4-byte int index next to each value, so 1024 slots take 1024 * (8 +
  // 4) = 12288 bytes in double, against 8192 for the values alone.
  EXPECT_EQ(contrast_sort_shared_bytes(kD, 1024, true), 12288u);
  EXPECT_EQ(contrast_sort_shared_bytes(kF, 2, false), 8u);
  EXPECT_EQ(contrast_sort_shared_bytes(kF, 16384, true), 131072u);
  // The factor is 10 / ln 10, which turns a difference of natural logarithms into decibels: a peak
  // ten times the valley gives 2.302585 * 4.342945 = 10.
  EXPECT_EQ(contrast_db_factor(), "4.3429448190325184");
}

// The expected strings are matched with their exact spacing and line breaks, so even a change of
// indentation in the generator has to be repeated here.
TEST(ContrastKernels, SortLines) {
  const Backend& d = cuda_backend();
  const std::string fwd = gen_contrast_kernel(kD, kD, d).source;
  EXPECT_TRUE(has(fwd, "  double* vals = (double*)smem;\n"));
  // pad becomes the smallest power of two that is not below nin, as the sorting network needs: nin
  // = 5 steps through 1, 2, 4 and stops at 8, and nin = 1 stays at 1. The cast to I64 comes before
  // the product with n, so a large batch does not overflow 32 bits.
  EXPECT_TRUE(has(fwd,
                  "  int tid = threadIdx.x;\n  int band = blockIdx.y;\n"
                  "  I64 base = (I64)blockIdx.x * n;\n"
                  "  int lo = bt[band], nin = bt[band + 1] - lo, q = bq[band];\n"
                  "  int pad = 1; while (pad < nin) pad <<= 1;\n"));
  // Slots past the band get a filler larger than ordinary data, so after the ascending sort the
  // real values occupy slots 0 to nin - 1. The barrier is needed because the sort reads slots that
  // other threads have filled.
  EXPECT_TRUE(has(fwd,
                  "  for (int i = tid; i < pad; i += 256) vals[i] = i < nin ? "
                  "(double)M[base + lo + i] : (double)1e308;\n  __syncthreads();\n"));
  // The bit kk of the position selects the direction of the comparison: descending where it is
  // set, ascending where it is clear. Equal values are not swapped in either case.
  EXPECT_TRUE(has(fwd, "          bool sw = (i & kk) != 0 ? (a < c) : (a > c);\n"));
  // The barrier stands after the loop over positions but inside the loop over stages, so every
  // thread finishes one stage before any thread reads its results in the next.
  EXPECT_TRUE(has(fwd, "        }\n      }\n    __syncthreads();\n    }\n  }\n"));
  // The valley is the mean of the q smallest values and the peak the mean of the q largest. The
  // upper range is counted from nin and not from pad, which keeps the fillers out: nin = 5 and q =
  // 2 use slots 0, 1 and 3, 4.
  EXPECT_TRUE(has(fwd,
                  "    for (int i = 0; i < q; ++i) vv += vals[i];\n"
                  "    for (int i = nin - q; i < nin; ++i) pv += vals[i];\n"
                  "    pv /= (double)q; vv /= (double)q;\n"));
  EXPECT_TRUE(has(fwd, "      r = (double)4.3429448190325184 * (log(pv) - log(vv));\n"));
  EXPECT_TRUE(has(fwd, "    out[(I64)blockIdx.x * nbands + band] = (double)(r);\n"));
  // With half storage the values are widened to float on load and rounded to nearest on store. The
  // filler changes to 3.0e38f because 1e308 does not fit in a float.
  const std::string half = gen_contrast_kernel(kF, kH, d).source;
  EXPECT_TRUE(has(half, "(float)M[base + lo + i] : 3.0e38f;"));
  EXPECT_TRUE(has(half, "(float)4.3429448190325184 * (logf(pv) - logf(vv));"));
  EXPECT_TRUE(has(half, "out[(I64)blockIdx.x * nbands + band] = __float2half_rn((float)(r));"));

  const std::string adj = gen_contrast_adj_kernel(kF, d).source;
  // The index array starts right behind the pad values, for example at byte 4096 for 1024 floats.
  // The reservation has to count the same padded width.
  EXPECT_TRUE(has(adj, "  int* idx = (int*)(smem + (I64)pad * sizeof(float));\n"));
  // Ties are ordered by original index, which gives a strict order. The network is not stable, so
  // without this the elements that receive the gradient among equal values would depend on its
  // swaps.
  EXPECT_TRUE(has(adj,
                  "          bool gtr = a > c || (a == c && ia > ic);\n"
                  "          bool sw = (i & kk) != 0 ? !gtr : gtr;\n"));
  // The derivative of factor * ln(pv) is factor / pv, and the valley enters with a minus sign. A
  // mean below amin gets gradient 0, which also avoids dividing by a value near zero when amin is
  // positive.
  EXPECT_TRUE(has(adj,
                  "      gp = pv < amin ? (float)0 : (float)4.3429448190325184 * g / pv;\n"
                  "      gv = vv < amin ? (float)0 : -(float)4.3429448190325184 * g / vv;\n"));
  // Each selected element gets 1/q of its mean's gradient, written back through its original
  // position. The += matters when 2 * q exceeds nin, since an element in both groups must then
  // receive both shares.
  EXPECT_TRUE(has(adj,
                  "    for (int i = 0; i < q; ++i) gM[base + lo + idx[i]] += gv / (float)q;\n"
                  "    for (int i = nin - q; i < nin; ++i) gM[base + lo + idx[i]] += gp / "
                  "(float)q;\n"));
}

TEST(ContrastKernels, HistogramLines) {
  const Backend& d = cuda_backend();
  const std::string fwd = gen_contrastg_kernel(kD, kD, d).source;
  // The shared block holds 256 floats for reductions, 256 bin counters, 8 floats and 8 ints of
  // state. That is 528 words of 4 bytes, the 2112 bytes of the contract above.
  EXPECT_TRUE(has(fwd,
                  "  TG float* red = (TG float*)smem;\n"
                  "  TG int* hist = (TG int*)(smem + 256 * 4);\n"
                  "  TG float* shf = (TG float*)(smem + 512 * 4);\n"
                  "  TG int* shi = (TG int*)(smem + 520 * 4);\n"));
  // The minimum is gathered in eight halving rounds, from s2 = 128 down to 1, and ends in red[0].
  // The barrier is outside the if, so threads that have dropped out still reach it.
  EXPECT_TRUE(has(fwd,
                  "  red[tid] = mn; __syncthreads();\n"
                  "  for (int s2 = 128; s2 > 0; s2 >>= 1) { if (tid < s2 && red[tid + s2] < "
                  "red[tid]) red[tid] = red[tid + s2]; __syncthreads(); }\n"));
  // The maximum reuses the same array. The first barrier keeps a thread from overwriting its slot
  // while another may still read the minimum, the second makes the new values visible before they
  // are reduced.
  EXPECT_TRUE(has(fwd, "  __syncthreads(); red[tid] = mx; __syncthreads();\n"));
  // A band whose values are all equal has the same peak and valley, so its contrast is 0 in both
  // linear and logarithmic form. Thread 0 alone writes it, and all threads leave before any
  // binning over a zero range.
  EXPECT_TRUE(has(fwd,
                  "  if (rng <= 0.0f) {\n    if (tid == 0) { double r0 = linear ? (double)0 : "
                  "(double)0; out[(I64)blockIdx.x * nbands + band] = (double)(r0); }\n"
                  "    return;\n  }\n"));
  // Several threads can hit the same bin at once, in the coarse and in the fine pass, so a plain
  // increment would lose counts.
  EXPECT_TRUE(has(fwd, "      atomicAdd(&(hist[bin]), 1);\n"));
  EXPECT_TRUE(has(fwd, "        atomicAdd(&(hist[fb]), 1);\n"));
  // The walk stops at the bin that holds the element of rank q - 1, with c the count of elements
  // before it. For q = 3 and counts 1, 1, 4 it stops at bin 2 with c = 2. If the counts run out,
  // bb ends at 256.
  EXPECT_TRUE(has(fwd,
                  "      for (; bb < 256; ++bb) { if (c + hist[bb] > q - 1) break; c += "
                  "hist[bb]; }\n"));
  EXPECT_TRUE(
      has(fwd, "      shf[2] = e0 + fb * (fw / 256.0f);   // selection threshold (u-space)\n"));
  // Elements beyond the threshold are summed exactly, and the q - cnt still needed are taken at
  // the middle of the fine bin. With q = 5 and cnt[0] = 3, two elements are estimated this way.
  // The peak side measures distance down from mx, hence the reversed signs.
  EXPECT_TRUE(has(fwd,
                  "    float vlo = shf[3] + (q - cnt[0]) * (mn + thr[0] + 0.5f * fw2);\n"
                  "    float phi = red[0] + (q - cnt[1]) * (mx - thr[1] - 0.5f * fw2);\n"
                  "    double vv = (double)(vlo / q), pv = (double)(phi / q);\n"));
  EXPECT_FALSE(has(fwd, "shi[4"));

  const std::string adj = gen_contrastg_adj_kernel(kF, kF, d).source;
  EXPECT_TRUE(has(adj, "  float g = (float)gy[(I64)blockIdx.x * nbands + band];\n"));
  // The test fb < 256 matters because hist is followed directly by the float state, so index 256
  // would read that memory as a count.
  EXPECT_TRUE(has(adj,
                  "      shi[3] = fb < 256 ? hist[fb] : 0;  // tied elements in the threshold "
                  "fine bin\n"));
  // shi[3] is a single slot, so each side's tie count is copied to its own place, 4 for the valley
  // and 5 for the peak. The forward kernel has no use for them, as the check on shi[4 above shows.
  EXPECT_TRUE(has(adj, "    shi[4 + side] = shi[3];\n"));
  EXPECT_TRUE(has(adj, "  int tie0 = shi[4] < 1 ? 1 : shi[4], tie1 = shi[5] < 1 ? 1 : shi[5];\n"));
  EXPECT_TRUE(has(adj, "  if (tid == 0) shf[4] = red[0];\n  __syncthreads();\n"));
  EXPECT_TRUE(has(adj, "    gp = pv < (float)amin ? 0.0f : (float)4.3429448190325184 * g / pv;\n"));
  // An element below the threshold gets the full share g / q, one inside the threshold fine bin
  // gets the reduced weight of the tied elements, and one above gets nothing. Both sides are added
  // in acc first, so gM is touched at most once per element.
  EXPECT_TRUE(has(adj,
                  "    if (u0 < thr[0]) acc += gv / q; else if (u0 < thr[0] + fw2) acc += rw0;\n"
                  "    if (u1 < thr[1]) acc += gp / q; else if (u1 < thr[1] + fw2) acc += rw1;\n"
                  "    if (acc != 0.0f) gM[base + lo + i] += (float)acc;\n"));
}

// All kernels are joined into one program and compiled together, and an empty string from
// compile_problems means success. The sanitizer build keeps only the first two entries of the
// table.
TEST(ContrastKernels, EveryKernelCompilesWithTheRealNvrtc) {
  if (!test::nvrtc_present()) GTEST_SKIP() << "no NVRTC";
  const Backend& d = cuda_backend();
  std::vector<GeneratedKernel> ks = test::contrast_compile_table(d);
  if (test::kSanitizerBuild) ks.resize(2);
  EXPECT_EQ(test::compile_problems(one_program(ks)), "");
}

}  // namespace
}  // namespace wispen::codegen
