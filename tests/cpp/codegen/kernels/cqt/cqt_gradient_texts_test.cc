// The constant-Q gradient generators: worked lines, keys, contracts, refused inputs, and every
// text compiled by the real NVRTC for compute_75 and sm_86 with an empty log.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "codegen/cuda_backend.h"
#include "codegen/kernels/cqt/cqt_gradient_kernels.h"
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

// The fragments include indentation and line ends, so a respaced or reordered text fails here even
// if it computes the same. Update them together with the generators.
TEST(CqtGradientTexts, WorkedLinesOfEveryKernel) {
  const Backend& d = cuda_backend();
  struct Case {
    GeneratedKernel k;
    // The first digit of the key is the precision, 2 for double and 1 for float. A second number,
    // where present, is the output kind or the class count: cqt_gc_1_1 is float magnitude,
    // chradj_2_12 is double with 12 classes.
    const char* key;
    const char* lines;
  };
  // The checks after the loop address entries by position, so a new case belongs at the end.
  const Case cases[] = {
      {gen_cqtgc_kernel(kD, OutputKind::kComplex, d), "cqt_gc_2_0",
       "  I64 gi = ((I64)batch * n_bins + row_lo + k) * nf + t;\n"
       "  I64 ci = ((I64)batch * rows + k) * nf + t;\n  gc[ci] = g[gi];\n}\n"},
      {gen_cqtgc_kernel(kF, OutputKind::kMagnitude, d), "cqt_gc_1_1",
       "  float gv = g[gi], s = (float)0;\n  float p = re * re + im * im;\n"
       "  float y = sqrtf(p);\n  if (y > (float)0) s = gv / y;\n"
       "  gc[ci] = cmk(s * re, s * im);\n}\n"},
      {gen_cqtgc_kernel(kD, OutputKind::kPower, d), "cqt_gc_2_2", "  s = (double)2 * gv;\n"},
      {gen_cqtgc_kernel(kD, OutputKind::kDb, d), "cqt_gc_2_3",
       "  s = gv * (double)8.685889638065036 / (p + eps);\n"},
      {gen_cqtradj_kernel(kD, d), "cqt_radj_2",
       "  if (q >= nf * nb) return;\n  I64 t = q / nb, i = q % nb;\n  I64 batch = blockIdx.y;\n"
       "  double ar = (double)0, ai = (double)0;\n"
       "  for (int k = klo[i]; k <= khi[i]; ++k) {\n"
       "    double wr = br[(I64)k * nb + i], wi = bi[(I64)k * nb + i];\n"
       "    cplx c = gc[((I64)batch * rows + k) * nf + t];\n"
       "    ar += wr * c.x + wi * c.y;\n    ai += wr * c.y - wi * c.x;\n  }\n"
       "  gS[(batch * nfl + t) * nb + i] = cmk(ar, ai);\n}\n"},
      {gen_hbadj_kernel(kD, d), "cqt_hbadj_2",
       "  const DEV double* gb = gout + row * on;\n  double acc = (double)0;\n"
       "  if (!(i & 1) && (i >> 1) < on) acc = taps[32] * gb[i >> 1];\n"
       "  for (int t = 1; t < 65; t += 2) {\n    I64 num = i + 32 - t;\n"
       "    if (num >= 0 && !(num & 1) && (num >> 1) < on) acc += taps[t] * gb[num >> 1];\n  }\n"
       "  gin[row * n + i] = acc;\n}\n"},
      {gen_cqtaddsl_kernel(kF, d), "cqt_addsl_1",
       "  if (j >= n) return;\n  I64 row = blockIdx.y;\n"
       "  glev[row * n + j] += gx[row * plen + pad + j];\n}\n"},
      {gen_chradj_kernel(kD, 12, d), "chradj_2_12",
       "  double peak = (double)1e-30;\n"
       "  for (int c = 0; c < NCHROMA; ++c) if (acc[c] > peak) peak = acc[c];\n"
       "  for (int i = 0; i < n_bins; ++i)\n"
       "    gmag[((I64)batch * n_bins + i) * nf + t] = g[((I64)batch * NCHROMA + cls[i]) * nf + "
       "t] / peak;\n}\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.k.key, c.key);
    EXPECT_TRUE(has(c.k.source, c.lines)) << c.k.source;
    // The run tests choose lengths such as 270 and 300 to cross this block size. If it grows,
    // those lengths no longer reach a second block.
    EXPECT_EQ(c.k.launch.block, 256u) << c.key;
    EXPECT_EQ(c.k.launch.shared_bytes, 0u) << c.key;
    // Half precision is refused by these generators, so no text needs the half-float header.
    EXPECT_FALSE(has(c.k.source, "cuda_fp16")) << c.key;
    EXPECT_FALSE(has(c.k.source, "__launch_bounds__")) << c.key;
  }
  // Complex output copies the gradient: the coefficient is not recomputed.
  EXPECT_FALSE(has(cases[0].k.source, "Sf[i]"));
  EXPECT_TRUE(has(cases[0].k.source, "const cplx* __restrict__ g,"));
  // This is the real part of the plain product, without conjugation: weight 1+2i times 3+4i gives
  // 3 - 8 = -5. The conjugate appears in the adjoint instead.
  EXPECT_TRUE(has(cases[1].k.source, "re += wr[i] * Sf[i].x - wi[i] * Sf[i].y;"));
  EXPECT_TRUE(has(cases[1].k.source, "const float* __restrict__ g,"));
  // Launch arguments are matched by position, so this order is a contract with the callers. The
  // complex kind keeps br, bi, eps, blo and bhi although it just copies g, which lets one argument
  // list serve all four kinds.
  EXPECT_EQ(cases[0].k.launch.params,
            (std::vector<std::string>{"S", "gc", "g", "br", "bi", "nfl", "nb", "rows", "nf",
                                      "n_bins", "row_lo", "eps", "blo", "bhi"}));
  // The adjoint takes row ranges per column (klo, khi) where the coefficient kernel takes column
  // ranges per row (blo, bhi). Both pairs come last.
  EXPECT_EQ(cases[4].k.launch.params, (std::vector<std::string>{"gc", "gS", "br", "bi", "nfl", "nb",
                                                                "rows", "nf", "klo", "khi"}));
  EXPECT_EQ(cases[5].k.launch.params, (std::vector<std::string>{"gout", "gin", "taps", "n", "on"}));
  EXPECT_EQ(cases[6].k.launch.params, (std::vector<std::string>{"gx", "glev", "plen", "pad", "n"}));
  EXPECT_EQ(cases[7].k.launch.params,
            (std::vector<std::string>{"mag", "gmag", "g", "cls", "n_bins", "nf"}));
}

// Eight kernels for each of two precisions, 16 in all. Half is left out because the generators
// throw on it.
std::vector<GeneratedKernel> every_gradient_kernel(const Backend& d) {
  std::vector<GeneratedKernel> all;
  for (Precision p : {kD, kF}) {
    for (int kind = 0; kind < 4; ++kind)
      all.push_back(gen_cqtgc_kernel(p, static_cast<OutputKind>(kind), d));
    all.push_back(gen_cqtradj_kernel(p, d));
    all.push_back(gen_hbadj_kernel(p, d));
    all.push_back(gen_cqtaddsl_kernel(p, d));
    all.push_back(gen_chradj_kernel(p, 12, d));
  }
  return all;
}

// Equal set sizes show that no two of the 18 kernels share a key or a text. A shared key would let
// one text be taken for another.
TEST(CqtGradientTexts, KeysNameTheTextAndHalfIsRefused) {
  const Backend& d = cuda_backend();
  std::vector<GeneratedKernel> all = every_gradient_kernel(d);
  // The class count is part of the text, so 1, 12 and 24 must give three keys and three texts.
  all.push_back(gen_chradj_kernel(kD, 1, d));
  all.push_back(gen_chradj_kernel(kD, 24, d));
  std::set<std::string> keys, texts;
  for (const GeneratedKernel& k : all) keys.insert(k.key), texts.insert(k.source);
  EXPECT_EQ(keys.size(), all.size());
  EXPECT_EQ(texts.size(), all.size());
  EXPECT_THROW(gen_cqtgc_kernel(kH, OutputKind::kPower, d), std::invalid_argument);
  // The cast makes a kind outside 0 to 3, which must be rejected instead of falling through to one
  // of the formulas.
  EXPECT_THROW(gen_cqtgc_kernel(kD, static_cast<OutputKind>(-1), d), std::invalid_argument);
  EXPECT_THROW(gen_cqtradj_kernel(kH, d), std::invalid_argument);
  EXPECT_THROW(gen_hbadj_kernel(kH, d), std::invalid_argument);
  EXPECT_THROW(gen_cqtaddsl_kernel(kH, d), std::invalid_argument);
  EXPECT_THROW(gen_chradj_kernel(kH, 12, d), std::invalid_argument);
  // One class is accepted above, so zero marks the lower bound.
  EXPECT_THROW(gen_chradj_kernel(kD, 0, d), std::invalid_argument);
}

TEST(CqtGradientTexts, EveryKernelCompilesWithTheRealNvrtc) {
  if (!test::nvrtc_present()) GTEST_SKIP() << "no NVRTC";
  std::vector<GeneratedKernel> ks = test::cqt_gradient_compile_table(cuda_backend());
  // The sanitizer build keeps the first two entries of the table.
  if (test::kSanitizerBuild) ks.resize(2);
  // The comparison is with an empty string, so a compiler warning fails the test just as an error
  // does.
  for (const GeneratedKernel& k : ks) EXPECT_EQ(test::compile_problems(k.source), "") << k.key;
}

}  // namespace
}  // namespace wispen::codegen
