// The constant-Q generators: worked lines of every kernel, the storage flags, launch contracts,
// keys distinct over a grid of inputs, refused inputs, and every text compiled by the real NVRTC
// for compute_75 and sm_86 with an empty log.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "codegen/cuda_backend.h"
#include "codegen/kernels/cqt/cqt_kernels.h"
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

// Each expected string holds whole generated lines with their newlines, so a change of spacing,
// order or cast in the generator fails here just as a change of arithmetic does.
TEST(CqtKernelTexts, DecimationAndPaddingLines) {
  const Backend& d = cuda_backend();
  const GeneratedKernel dec = gen_hbdec_kernel(kD, kD, d);
  // The two key digits are the compute precision and then the storage flag: 2 for double, 1 for
  // float, 0 for half.
  EXPECT_EQ(dec.key, "cqt_hbdec_2_2");
  // The centre tap is added outside the loop, which visits odd t only, 1 to 63. For j = 0 the
  // index is t - 32, so taps 1 to 31 fall before the row and are skipped, and t = 33 reads xb[1].
  // The centre read has no bounds test, so on must keep 2 * j below n.
  EXPECT_TRUE(has(dec.source,
                  "  I64 j = (I64)blockIdx.x * 256 + threadIdx.x;\n"
                  "  if (j >= on) return;\n  I64 row = blockIdx.y;\n"
                  "  const DEV double* xb = x + row * n;\n"
                  "  double acc = taps[32] * (double)xb[2 * j];\n"
                  "  for (int t = 1; t < 65; t += 2) {\n"
                  "    I64 i = 2 * j + t - 32;\n"
                  "    if (i >= 0 && i < n) acc += taps[t] * (double)xb[i];\n  }\n"
                  "  out[row * on + j] = acc;\n}\n"))
      << dec.source;
  // Arguments are passed by position, so this order is part of the contract with the caller.
  EXPECT_EQ(dec.launch.params, (std::vector<std::string>{"x", "out", "taps", "n", "on"}));
  const GeneratedKernel dec_half = gen_hbdec_kernel(kF, kH, d);
  EXPECT_EQ(dec_half.key, "cqt_hbdec_1_0");
  // A reverse search limited to position 0 is a starts-with test; the header has to come before
  // the first use of __half.
  EXPECT_EQ(dec_half.source.rfind("#include <cuda_fp16.h>\n", 0), 0u);
  EXPECT_TRUE(has(dec_half.source, "const DEV __half* xb = x + row * n;"));
  // Any flag other than half means the compute precision.
  EXPECT_EQ(gen_hbdec_kernel(kF, kD, d).source, gen_hbdec_kernel(kF, kF, d).source);
  // The key carries the folded flag, 1_1 and not 1_2, so that one text does not get two keys.
  EXPECT_EQ(gen_hbdec_kernel(kF, kD, d).key, "cqt_hbdec_1_1");

  const GeneratedKernel pad = gen_cqtpad_kernel(kF, kH, d);
  EXPECT_EQ(pad.key, "cqt_pad_1_0");
  // Only samples pad to pad + n - 1 of each output row are written here. With plen 8, pad 2 and n
  // 4, row 1 and j = 3 store to 8 + 2 + 3 = 13.
  EXPECT_TRUE(has(pad.source,
                  "  if (j >= n) return;\n  I64 row = blockIdx.y;\n"
                  "  out[row * plen + pad + j] = (float)x[row * n + j];\n}\n"));
  EXPECT_EQ(pad.launch.params, (std::vector<std::string>{"x", "out", "n", "plen", "pad"}));
  EXPECT_FALSE(has(gen_cqtpad_kernel(kD, kD, d).source, "cuda_fp16"));
}

TEST(CqtKernelTexts, ReductionStoresEveryKind) {
  const Backend& d = cuda_backend();
  // Thread index g splits into row k and frame t: with nf = 5, g = 13 gives k = 2, t = 3. The
  // spectrum is stored frame by frame, the output bin by bin. The span includes hi, so an empty
  // row needs hi below lo and then sums to zero.
  const std::string dot =
      "  I64 k = g / nf, t = g % nf;\n  I64 batch = blockIdx.y;\n"
      "  const DEV cplx* Sf = S + (batch * nfl + t) * nb;\n"
      "  const DEV double* wr = br + k * nb; const DEV double* wi = bi + k * nb;\n"
      "  double re = (double)0, im = (double)0;\n"
      "  const int lo = blo[k], hi = bhi[k];\n"
      "  for (int i = lo; i <= hi; ++i) {\n"
      "    re += wr[i] * Sf[i].x - wi[i] * Sf[i].y;\n"
      "    im += wr[i] * Sf[i].y + wi[i] * Sf[i].x;\n  }\n"
      "  I64 idx = ((I64)batch * n_bins + row_lo + k) * nf + t;\n";
  struct Case {
    Precision prec, flag;
    OutputKind kind;
    const char* key;
    // The declaration of out, which shows the element type that the kind and the flag select
    // together.
    const char* head_part;
    const char* store;
  };
  // Keys read precision, kind, flag, while the generator takes the kind second: cqt_red_1_2_0 is
  // float compute, power, half storage.
  const Case cases[] = {
      {kD, kD, OutputKind::kComplex, "cqt_red_2_0_2", "cplx* __restrict__ out",
       "out[idx] = make_double2((double)(re),(double)(im));"},
      {kD, kD, OutputKind::kMagnitude, "cqt_red_2_1_2", "double* __restrict__ out",
       "double p = re * re + im * im;\n  out[idx] = (double)(sqrt(p));"},
      {kD, kD, OutputKind::kDb, "cqt_red_2_3_2", "double* __restrict__ out",
       "out[idx] = (double)(10.0 * log10(p + eps));"},
      {kF, kH, OutputKind::kComplex, "cqt_red_1_0_0", "__half2* __restrict__ out",
       "out[idx] = __floats2half2_rn((float)(re),(float)(im));"},
      {kF, kF, OutputKind::kMagnitude, "cqt_red_1_1_1", "float* __restrict__ out",
       "out[idx] = (float)(sqrtf(p));"},
      {kF, kH, OutputKind::kPower, "cqt_red_1_2_0", "__half* __restrict__ out",
       "out[idx] = __float2half_rn((float)(p));"},
      {kF, kF, OutputKind::kDb, "cqt_red_1_3_1", "float* __restrict__ out",
       "out[idx] = (float)(10.0f * log10f(p + eps));"},
  };
  for (const Case& c : cases) {
    const GeneratedKernel k = gen_cqtred_kernel(c.prec, c.kind, c.flag, d);
    EXPECT_EQ(k.key, c.key);
    EXPECT_TRUE(has(k.source, c.head_part)) << k.source;
    EXPECT_TRUE(has(k.source, c.store)) << k.source;
    // A block has 256 threads whatever the output size, so the threads past the last element must
    // return. The cast comes before the product, which is then formed in 64 bits.
    EXPECT_TRUE(has(k.source, "if (g >= (I64)rows * nf) return;")) << c.key;
    EXPECT_EQ(has(k.source, "cuda_fp16"), c.flag == kH) << c.key;
    // The expected dot product spells out double, so it can match only the double cases.
    if (c.prec == kD) {
      EXPECT_TRUE(has(k.source, dot)) << k.source;
    }
  }
  // The power kernel lists eps too, although its store does not read it.
  EXPECT_EQ(gen_cqtred_kernel(kD, OutputKind::kPower, kD, d).launch.params,
            (std::vector<std::string>{"S", "out", "br", "bi", "nfl", "nb", "rows", "nf", "n_bins",
                                      "row_lo", "eps", "blo", "bhi"}));
}

TEST(CqtKernelTexts, ChromaFoldAndNormalisation) {
  const Backend& d = cuda_backend();
  // The class count sizes the array acc, so it must be a constant of the text, and hence also a
  // part of the key.
  const GeneratedKernel k = gen_chroma_kernel(kD, 12, kD, d);
  EXPECT_EQ(k.key, "chroma_2_12_2");
  EXPECT_TRUE(has(k.source, "#define NCHROMA 12\nextern \"C\" __global__"));
  // One thread folds one frame. The peak starts at 1e-30, so a silent frame gives 0 / 1e-30 = 0
  // instead of 0 / 0; sums 2, 4, 0 become 0.5, 1, 0. Entries of cls index acc directly and must
  // lie in 0 to NCHROMA - 1.
  EXPECT_TRUE(has(k.source,
                  "  if (t >= nf) return;\n  I64 batch = blockIdx.y;\n"
                  "  double acc[NCHROMA];\n"
                  "  for (int c = 0; c < NCHROMA; ++c) acc[c] = (double)0;\n"
                  "  for (int i = 0; i < n_bins; ++i)\n"
                  "    acc[cls[i]] += mag[((I64)batch * n_bins + i) * nf + t];\n"
                  "  double peak = (double)1e-30;\n"
                  "  for (int c = 0; c < NCHROMA; ++c) if (acc[c] > peak) peak = acc[c];\n"
                  "  for (int c = 0; c < NCHROMA; ++c)\n"
                  "    out[((I64)batch * NCHROMA + c) * nf + t] = (double)(acc[c] / peak);\n}\n"))
      << k.source;
  EXPECT_EQ(k.launch.params, (std::vector<std::string>{"mag", "out", "cls", "n_bins", "nf"}));
  const GeneratedKernel h = gen_chroma_kernel(kF, 7, kH, d);
  EXPECT_EQ(h.key, "chroma_1_7_0");
  // The division is done in float; only the quotient is rounded to half.
  EXPECT_TRUE(has(h.source, "= __float2half_rn((float)(acc[c] / peak));"));
}

TEST(CqtKernelTexts, ContractsKeysAndRefusals) {
  const Backend& d = cuda_backend();
  // Two precisions, three flags and nine kernels for each pair make 54 entries, some of them
  // repeats because a flag can fold to the compute precision.
  std::vector<GeneratedKernel> all;
  for (Precision p : {kF, kD}) {
    for (Precision f : {kH, kF, kD}) {
      all.push_back(gen_hbdec_kernel(p, f, d));
      all.push_back(gen_cqtpad_kernel(p, f, d));
      for (int kind = 0; kind < 4; ++kind)
        all.push_back(gen_cqtred_kernel(p, static_cast<OutputKind>(kind), f, d));
      for (int nc : {1, 12, 24}) all.push_back(gen_chroma_kernel(p, nc, f, d));
    }
  }
  // Keys name the text: equal keys give equal texts, different texts different keys.
  std::set<std::string> keys, texts;
  for (const GeneratedKernel& k : all) {
    // The text hard-codes 256 in its thread index, so the launch width must agree with it, or
    // elements would be skipped or computed twice.
    EXPECT_EQ(k.launch.block, kCqtBlock) << k.key;
    EXPECT_EQ(k.launch.shared_bytes, 0u) << k.key;
    EXPECT_EQ(k.launch.entry.rfind("wispen_", 0), 0u) << k.key;
    EXPECT_TRUE(has(k.source, "(I64)blockIdx.x * 256 + threadIdx.x;")) << k.key;
    EXPECT_FALSE(has(k.source, "__launch_bounds__")) << k.key;
    EXPECT_FALSE(has(k.source, "__shared__")) << k.key;
    keys.insert(k.key);
    texts.insert(k.source);
  }
  // Equal counts alone would not pair keys with texts. Together with the loop below, which shows
  // that a key fixes its text, they make the pairing one to one.
  EXPECT_EQ(keys.size(), texts.size());
  for (const GeneratedKernel& a : all)
    for (const GeneratedKernel& b : all)
      if (a.key == b.key) {
        EXPECT_EQ(a.source, b.source) << a.key;
      }

  // Half is accepted as a storage flag but refused as the compute precision.
  EXPECT_THROW(gen_hbdec_kernel(kH, kH, d), std::invalid_argument);
  EXPECT_THROW(gen_cqtpad_kernel(kH, kF, d), std::invalid_argument);
  EXPECT_THROW(gen_cqtred_kernel(kH, OutputKind::kPower, kH, d), std::invalid_argument);
  // The kinds run from 0 to 3, so 4 is the first value outside them.
  EXPECT_THROW(gen_cqtred_kernel(kD, static_cast<OutputKind>(4), kD, d), std::invalid_argument);
  EXPECT_THROW(gen_chroma_kernel(kF, 0, kF, d), std::invalid_argument);
  EXPECT_THROW(gen_chroma_kernel(kH, 12, kF, d), std::invalid_argument);
}

TEST(CqtKernelTexts, EveryKindAndStorageCompilesWithTheRealNvrtc) {
  if (!test::nvrtc_present()) GTEST_SKIP() << "no NVRTC";
  const Backend& d = cuda_backend();
  // Each kernel in both precisions and with half storage; every output kind in double and in
  // float with half output.
  std::vector<GeneratedKernel> ks = test::cqt_compile_table(d);
  // Sanitizer builds compile just the first two entries of the table.
  if (test::kSanitizerBuild) ks.resize(2);
  for (const GeneratedKernel& k : ks) EXPECT_EQ(test::compile_problems(k.source), "") << k.key;
}

}  // namespace
}  // namespace wispen::codegen
