// The row-convolution and IIR filter kernel generators: keys, the lines that fix each kernel's
// arithmetic, parameters and contracts, and every precision, complex, reverse and conjugate
// combination compiled by the real NVRTC for compute_75 and sm_86 (the filter kernels for a
// table that covers each order, numerator length, thread count and precision). Execution is
// tested through _nvrun (tests/python/nvrun_conv_cases.py, nvrun_lfilter_cases.py).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codegen/cuda_backend.h"
#include "codegen/kernels/conv_kernels.h"
#include "codegen/kernels/kernel_case_tables.h"
#include "codegen/kernels/kernel_harness.h"
#include "codegen/kernels/lfilter_kernels.h"
#include "codegen/kernels/precision_shorthands.h"
#include "codegen/kernels/text_search.h"

namespace wispen::codegen {
namespace {

using test::has;
using test::kD;
using test::kF;
using test::kH;

// Each generator is called for a few precisions, and only the lines that carry its index
// arithmetic or rounding are compared. The full set of combinations is left to the compile test
// below.
TEST(ConvKernels, KeysLinesAndContracts) {
  const Backend& d = cuda_backend();
  const GeneratedKernel pad = gen_convpad_kernel(kD, kD, d);
  EXPECT_EQ(pad.key, "conv_pad_2_2");
  // The last block is usually only partly used, so threads with j past the padded length must
  // leave before writing. For plen = 300, two blocks give 512 threads and 212 of them return here.
  EXPECT_TRUE(has(pad.source,
                  "  I64 j = (I64)blockIdx.x * 256 + threadIdx.x;\n"
                  "  if (j >= plen) return;\n  I64 row = blockIdx.y;\n"));
  // Input rows are n apart and output rows plen apart, so the two strides must not be mixed.
  // Columns from n onward are filled with zeros.
  EXPECT_TRUE(
      has(pad.source, "  out[row * plen + j] = j < n ? (double)x[row * n + j] : (double)0;\n}\n"));
  EXPECT_EQ(pad.launch.params, (std::vector<std::string>{"x", "out", "n", "plen"}));
  EXPECT_EQ(pad.launch.block, 256u);
  EXPECT_EQ(pad.launch.shared_bytes, 0u);
  const GeneratedKernel half_pad = gen_convpad_kernel(kF, kH, d);
  EXPECT_EQ(half_pad.key, "conv_pad_1_0");
  EXPECT_EQ(half_pad.source.rfind("#include <cuda_fp16.h>\n", 0), 0u);
  EXPECT_TRUE(has(half_pad.source, "(float)x[row * n + j]"));

  const GeneratedKernel mul = gen_convmul_kernel(kF, d);
  EXPECT_EQ(mul.key, "conv_mul_1");
  // The product is stored in place in z. With bstride 0 every row uses row 0 of w, otherwise each
  // row has its own.
  EXPECT_TRUE(has(mul.source,
                  "  z[row * nb + i] = cmul(z[row * nb + i], w[(bstride ? row : 0) * nb + i]);\n"));
  EXPECT_EQ(mul.launch.params, (std::vector<std::string>{"w", "z", "nb", "bstride"}));

  struct StageCase {
    Precision p, io;
    bool cplx, reverse, conj;
    const char* key;
    const char* line;
  };
  // Suffixes follow the precision digits in the order _x for complex, _r for reversed and _c for
  // conjugated. The last case asks for half storage but has the key 1_1, because complex rows are
  // read as float pairs. Reversal mirrors the index within the row: with len = 4, output 0 reads
  // element 3.
  const StageCase stages[] = {
      {kD, kD, false, false, false, "convstage_2_2",
       "out[row * nf + off + j] = (double)x[row * len + j];"},
      {kF, kH, false, true, false, "convstage_1_0_r",
       "out[row * nf + off + j] = (float)x[row * len + (len - 1 - j)];"},
      {kD, kD, true, false, false, "convstage_2_2_x",
       "out[row * nf + off + j] = x[row * len + j];"},
      {kF, kH, true, true, true, "convstage_1_1_x_r_c",
       "cplx v = x[row * len + (len - 1 - j)]; out[row * nf + off + j] = cmk(v.x, -v.y);"},
  };
  for (const StageCase& c : stages) {
    const GeneratedKernel k = gen_convstage_kernel(c.p, c.io, c.cplx, c.reverse, c.conj, d);
    EXPECT_EQ(k.key, c.key);
    EXPECT_TRUE(has(k.source, c.line)) << k.source;
    // The half header may appear only where real rows are read from half storage, so both its
    // absence and its presence are tested.
    EXPECT_EQ(has(k.source, "cuda_fp16"), c.io == kH && !c.cplx) << c.key;
  }
  // The conjugate flag changes nothing in the text of real rows.
  EXPECT_EQ(gen_convstage_kernel(kD, kD, false, true, true, d).source,
            gen_convstage_kernel(kD, kD, false, true, false, d).source);

  // The sum is kept in float over all rows and rounded to half once, at the store. Rounding after
  // each addition would lose more accuracy.
  const GeneratedKernel sum_half = gen_convrowsum_kernel(kF, kH, false, d);
  EXPECT_EQ(sum_half.key, "convrowsum_1_0");
  EXPECT_TRUE(has(sum_half.source,
                  "  for (I64 r = 0; r < rows; ++r) acc += x[r * len + j];\n"
                  "  y[j] = __float2half_rn((float)(acc));\n"));
  // The real and imaginary parts are summed in two scalars and joined only when the result is
  // stored.
  const GeneratedKernel sum_cplx = gen_convrowsum_kernel(kD, kD, true, d);
  EXPECT_EQ(sum_cplx.key, "convrowsum_2_2_x");
  EXPECT_TRUE(has(sum_cplx.source,
                  "  double ar = (double)0, ai = (double)0;\n"
                  "  for (I64 r = 0; r < rows; ++r) {\n"
                  "    cplx v = x[r * len + j];\n    ar += v.x; ai += v.y;\n  }\n"
                  "  y[j] = cmk(ar, ai);\n"));

  // The slice is read from rows of stride nf, beginning at start, and written to rows of stride
  // outlen.
  const GeneratedKernel slice = gen_convslice_kernel(kF, kH, d);
  EXPECT_EQ(slice.key, "conv_slice_1_0");
  EXPECT_TRUE(has(slice.source,
                  "y[row * outlen + j] = __float2half_rn((float)(x[row * nf + start + j]));"));

  const GeneratedKernel dir = gen_convdir_kernel(kD, kD, d);
  EXPECT_EQ(dir.key, "convdir_2_2");
  // The bounds keep both factors inside their rows: j must lie in 0 to m - 1 and t - j in 0 to n -
  // 1. For n = 3, m = 2 and t = 3, jlo and jhi are both 1, leaving the single term b[1] * a[2].
  EXPECT_TRUE(has(dir.source,
                  "  I64 jlo = t - (n - 1); if (jlo < 0) jlo = 0;\n"
                  "  I64 jhi = t < m - 1 ? t : m - 1;\n  double acc = (double)0;\n"
                  "  for (I64 j = jlo; j <= jhi; ++j) acc += (double)b[bbase + j] * "
                  "(double)a[abase + t - j];\n  y[r * L + i] = (double)(acc);\n"));
  EXPECT_EQ(dir.launch.params,
            (std::vector<std::string>{"a", "b", "y", "n", "m", "L", "start", "bshare"}));
  // This is a division by 256 rounded up: 256 columns fill one block, one more needs a second, and
  // zero columns need none.
  EXPECT_EQ(conv_blocks(256), 1u);
  EXPECT_EQ(conv_blocks(257), 2u);
  EXPECT_EQ(conv_blocks(0), 0u);
}

TEST(LfilterKernels, KeysMacrosAndContracts) {
  const Backend& d = cuda_backend();
  // The order is 3 and the numerator length 4. Both become macros and part of the key, so every
  // pair of sizes has its own kernel text.
  const GeneratedKernel pack = gen_lfilter_pack_kernel(3, 4, kD, d);
  EXPECT_EQ(pack.key, "lfilter_pack_3_4_2");
  EXPECT_TRUE(has(pack.source, "#define PP 3\n#define MT 4\n"));
  // The coefficients are prepared by one thread, which agrees with the block size of 1 checked
  // below.
  EXPECT_TRUE(has(pack.source, "  if (threadIdx.x != 0) return;\n"));
  // Four rounds of squaring raise A to the power 2^4 = 16, the same step count as NSEQ in the
  // filter kernel below.
  EXPECT_TRUE(has(pack.source, "  for (int s = 0; s < 4; ++s) {              // M = A^16\n"));
  // cf holds MT values, then PP values, then one PP by PP matrix per level. With PP = 3 and MT =
  // 4, level 0 starts at 7 and level 1 at 16.
  EXPECT_TRUE(has(pack.source,
                  "    for (int i = 0; i < PP * PP; ++i) cf[MT + PP + l * PP * PP + i] = M[i];\n"));
  EXPECT_EQ(pack.launch.block, 1u);
  EXPECT_EQ(pack.launch.params, (std::vector<std::string>{"b", "a", "cf"}));
  // The last two arguments are the thread count and the samples per thread, and they close the key
  // in that order.
  const GeneratedKernel filt = gen_lfilter_kernel(2, 3, kF, d, 32, 16);
  EXPECT_EQ(filt.key, "lfilter2_2_3_1_32_16");
  EXPECT_TRUE(has(filt.source,
                  "#define PP 2\n#define MT 3\n#define NSEQ 16\n#define NTH 32\n"
                  "#define LEV0 (MT + PP)\n"));
  EXPECT_TRUE(has(filt.source, "  float* sv = (float*)smem;\n  int tid = threadIdx.x;\n"));
  // This product reads the level matrices from LEV0 = MT + PP, the offset at which the pack kernel
  // writes them. The layout must be changed in both generators together.
  EXPECT_TRUE(has(
      filt.source,
      "        for (int q = 0; q < PP; ++q) acc += cf[LEV0 + (j * PP + r) * PP + q] * p[q];\n"));
  EXPECT_EQ(filt.launch.block, 32u);
  // Shared memory holds one state vector of PP values per thread: 2 * 32 floats of 4 bytes here,
  // and 8 * 256 doubles of 8 bytes = 16384 in the larger case below.
  EXPECT_EQ(filt.launch.shared_bytes, 2u * 32u * 4u);
  EXPECT_EQ(filt.launch.params, (std::vector<std::string>{"x", "y", "cf", "xh", "zy", "T", "hzi"}));
  EXPECT_EQ(gen_lfilter_kernel(8, 1, kD, d, 256, 16).launch.shared_bytes, 16384u);
  // For order 8 the matrices take 512 values, which is 8 levels of 64. The function takes no
  // thread count, so the buffer size does not depend on it.
  EXPECT_EQ(lfilter_cf_values(8, 1), 1 + 8 + 512);
}

// Each kernel is compiled as a program of its own, so a failure is reported with the key of the
// kernel that caused it.
TEST(ConvKernels, EveryCombinationCompilesWithTheRealNvrtc) {
  if (!test::nvrtc_present()) GTEST_SKIP() << "no NVRTC";
  const Backend& d = cuda_backend();
  std::vector<GeneratedKernel> ks = test::conv_compile_table(d);
  if (test::kSanitizerBuild) ks.resize(2);
  for (const GeneratedKernel& k : ks) EXPECT_EQ(test::compile_problems(k.source), "") << k.key;
}

TEST(LfilterKernels, PackAndFilterCompileWithTheRealNvrtc) {
  if (!test::nvrtc_present()) GTEST_SKIP() << "no NVRTC";
  const Backend& d = cuda_backend();
  // Pack then filter text per case; the sanitizer build compiles the first case.
  std::vector<GeneratedKernel> ks = test::lfilter_compile_table(d);
  // Each case adds two entries, pack then filter, so a size of 2 keeps one complete pair.
  if (test::kSanitizerBuild) ks.resize(2);
  for (const GeneratedKernel& k : ks) EXPECT_EQ(test::compile_problems(k.source), "") << k.key;
}

}  // namespace
}  // namespace wispen::codegen
