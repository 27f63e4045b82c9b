// Cooley-Tukey passes over a bit-reversed frame and radix-2 butterflies over registers: the pass
// layout and twiddle forms in the text, and, on the CPU executor, the forward FFT of the frame
// (of the registers) against the CPU engine.
#include "codegen/kernels/ct_passes.h"

#include <gtest/gtest.h>

#include <complex>
#include <string>
#include <vector>

#include "codegen/cuda_backend.h"
#include "codegen/format.h"
#include "codegen/kernel_def.h"
#include "codegen/kernels/kernel_harness.h"
#include "codegen/kernels/text_search.h"
#include "codegen/prelude.h"
#include "cuda_like/ops/twiddle_tables.h"
#include "engine/fft/batch.h"

namespace wispen::codegen {
namespace {

using test::count_of;
using test::DeviceBytes;

FramePlan plan_of(Precision prec, int n_fft, int ept) {
  FramePlan p;
  p.prec = prec;
  p.n_fft = n_fft;
  p.ept = ept;
  return p;
}

std::string passes_text(Precision prec, int n_fft, int ept) {
  KernelBody body(prec, cuda_backend());
  emit_ct_passes(body, plan_of(prec, n_fft, ept));
  return body.str();
}

TEST(CtPasses, PassLayoutAndTwiddleForms) {
  EXPECT_EQ(passes_text(Precision::kFloat, 2, 8), "");  // L = 1: nothing at all
  // L = 512 = 2^9 has nine stages, which radix 8 covers three at a time in exactly three passes.
  const std::string p8 = passes_text(Precision::kFloat, 1024, 8);
  for (const char* comment :
       {"  {  // CT pass: stages 0..2 (radix-8)\n", "  {  // CT pass: stages 3..5 (radix-8)\n",
        "  {  // CT pass: stages 6..8 (radix-8)\n"}) {
    EXPECT_EQ(count_of(p8, comment), 1) << comment;
  }
  EXPECT_EQ(count_of(p8, "for (int j = tid; j < 512/8; j += TPF) {"), 3);
  EXPECT_EQ(count_of(p8, "__syncthreads();"), 3);
  // With 16 a pass covers four stages, so nine split as 4 + 4 + 1 and the last stage gets a
  // radix-2 pass of its own over 512/2 = 256 pairs.
  const std::string p16 = passes_text(Precision::kFloat, 1024, 16);
  EXPECT_EQ(count_of(p16, "(radix-16)"), 2);
  EXPECT_EQ(count_of(p16, "  {  // CT pass: stages 8..8 (radix-2)\n"), 1);
  EXPECT_EQ(count_of(p16, "j < 512/2;"), 1);
  // First double pass of L = 8: the unit twiddle costs nothing, -pi/2 is a swap, the others are
  // literals; in float the same pass computes its twiddles.
  const std::string d8 = passes_text(Precision::kDouble, 16, 8);
  EXPECT_EQ(count_of(d8, ".y, -"), 3) << d8;  // the -pi/2 swap: twice in stage 1, once in 2
  // The two literals are exponents 1 and 3 of the last stage: of its four twiddles, 0 is the unit
  // and 2 is the swap.
  EXPECT_EQ(count_of(d8, "cmk((double)"), 2) << d8;
  EXPECT_EQ(count_of(d8, "sincos"), 0);
  EXPECT_GT(count_of(passes_text(Precision::kFloat, 16, 8), "sincos"), 0);
  // Butterflies: R = 1 keeps the name, R = 2 one cadd and one csub, R = 8 constants only for
  // the non-zero exponents (one in each block of stage 1, three in stage 2).
  KernelBody b(Precision::kDouble, cuda_backend());
  std::vector<std::string> one = {"z"};
  // The call rewrites the names in place, so a caller reads its results from the same vector; with
  // one register there is nothing to combine and no text is emitted.
  emit_radix2_butterflies(b, one, 1);
  EXPECT_EQ(one[0], "z");
  EXPECT_EQ(b.str(), "");
  std::vector<std::string> two = {"p", "q"};
  emit_radix2_butterflies(b, two, 2);
  EXPECT_EQ(count_of(b.str(), "cadd("), 1);
  EXPECT_EQ(count_of(b.str(), "csub("), 1);
  KernelBody b8(Precision::kDouble, cuda_backend());
  std::vector<std::string> eight = {"a", "b", "c", "d", "e", "f", "g", "h"};
  emit_radix2_butterflies(b8, eight, 8);
  EXPECT_EQ(count_of(b8.str(), "cmk((double)"), 2 + 3);
}

struct PassCase {
  int n_fft, ept;
};
// The lengths L are 1, 8, 32, 512, 512 and 2048; the 9 stages of 512, for one, do not divide
// evenly into radix-16 passes. The position in this list is the case number in the kernel, and
// kButterflies continues the count from 6, so check_passes must walk both lists in the same order.
const std::vector<PassCase> kPassCases = {{2, 8},    {16, 8},    {64, 2},
                                          {1024, 8}, {1024, 16}, {4096, 4}};
const std::vector<int> kButterflies = {1, 2, 8, 16};

// One kernel: cases 0.. run the passes over the bit-reversed frame of block `row`; the cases
// after them run the butterflies in one thread per row.
GeneratedKernel pass_program(Precision prec) {
  const Backend& d = cuda_backend();
  KernelDef def("wispen_ct_passes", d);
  // The thread limit, the TPF macro and launch.block must agree on 32, since the loops start at
  // tid and step by TPF.
  def.max_threads = 32;
  def.add_input("cplx", "x");
  def.add_output("cplx", "out");
  def.add_input("cplx", "tw");
  def.add_scalar("int", "which");
  def.set_shared("cplx", "sh");
  KernelBody b(prec, d);
  b.line("int tid = $;", d.thread_index());
  b.line("I64 row = $;", d.block_index_x());
  b.emit("switch (which) {");
  int which = 0;
  for (const PassCase& c : kPassCases) {
    const int L = c.n_fft / 2;
    int bits = 0;
    while ((1 << bits) < L) ++bits;
    // Tables carry over between cases in the shared body, so the previous length is dropped before
    // this one is registered.
    b.tables.clear();
    if (prec == Precision::kDouble) b.tables.push_back({L, "tw"});
    b.line("case $: {", which++);
    // Reversing 32 bits leaves the index in the top bits: for L = 8, i = 1 reverses to 2^31 and
    // the shift by 29 gives 4. L = 1 would need a shift by 32, which C leaves undefined, so it
    // uses the constant 0.
    const std::string rev =
        bits == 0 ? std::string("0")
                  : format_template("($ >> $)", d.bit_reverse("(unsigned)i"), 32 - bits);
    b.line("for (int i = tid; i < $; i += TPF) sh[SHP(i)] = x[row * $ + $];", L, L, rev);
    // The passes read elements that other threads stored, so the whole frame must be in shared
    // memory first.
    b.barrier();
    emit_ct_passes(b, plan_of(prec, c.n_fft, c.ept));
    b.line("for (int i = tid; i < $; i += TPF) out[row * $ + i] = sh[SHP(i)];", L, L);
    b.emit("break; }");
  }
  for (const int R : kButterflies) {
    // One thread holds all R registers and handles the row; the other 31 do nothing.
    b.line("case $: if (tid == 0) {", which++);
    std::vector<std::string> regs;
    for (int i = 0; i < R; ++i)
      regs.push_back(b.load_cplx("x", format_template("row * $ + $", R, i)).name);
    emit_radix2_butterflies(b, regs, R);
    for (int i = 0; i < R; ++i)
      b.line("out[row * $ + $] = $;", R, i, regs[static_cast<std::size_t>(i)]);
    b.emit("} break;");
  }
  b.emit("default: break; }");
  GeneratedKernel k;
  // The macros come before the head and body because the loops use TPF and SHP. The closing brace
  // ends the function that def.head() opens.
  k.source = precision_include(d, prec, prec) + complex_prelude(d, prec) + "#define TPF 32\n" +
             (prec == Precision::kDouble ? shp_macro_spaced(0) : shp_macro_spaced(4)) + def.head() +
             b.str() + "}\n";
  k.launch.entry = def.name();
  k.launch.block = 32;
  k.launch.params = {"x", "out", "tw", "which"};
  return k;
}

template <class Real>
void check_passes(Precision prec, double tol, int device) {
  GeneratedKernel k = pass_program(prec);
  ASSERT_EQ(test::compile_problems(k.source), "");
  test::select_device(device);
  // A second row makes a wrong row * L offset show up in the output.
  const std::int64_t nrows = 2;
  int which = 0;
  std::vector<int> lengths;
  for (const PassCase& c : kPassCases) lengths.push_back(c.n_fft / 2);
  for (const int R : kButterflies) lengths.push_back(R);
  for (const int L : lengths) {
    SCOPED_TRACE("case " + std::to_string(which) + " length " + std::to_string(L));
    const std::size_t count = static_cast<std::size_t>(nrows * L);
    const auto x64 = test::random_complex(count, static_cast<std::uint32_t>(L + which));
    const std::vector<std::complex<Real>> x(x64.begin(), x64.end());
    std::vector<std::complex<Real>> ref(count);
    fft_batch<Real>(x.data(), ref.data(), nrows, L, false);
    std::vector<unsigned char> fill((count + 4) * sizeof(x[0]), test::kSentinelByte);
    DeviceBytes dx(x), dout(fill);
    // The float kernel registers no table, yet its parameter list still has tw, so a pointer is
    // passed in both precisions.
    devptr_t tw =
        prec == Precision::kDouble ? fft_twiddle_table_f64(L, 0) : fft_twiddle_table_f32(L, 0);
    // Space for L elements plus L/16 + 1 more for the padding of SHP; L = 512 gives 545 elements.
    // It is set per case because the lengths share one kernel.
    k.launch.shared_bytes = static_cast<std::uint32_t>((L + L / 16 + 1) * sizeof(x[0]));
    test::run_kernel(device, k, nrows, {dx.arg(), dout.arg(), &tw, &which});
    const auto out = dout.read<std::complex<Real>>(count);
    EXPECT_LE(test::max_abs_diff(out, ref, count), tol * test::max_abs(ref, count));
    EXPECT_TRUE(test::sentinel_kept(dout.read<unsigned char>(fill.size()), count * sizeof(x[0]),
                                    fill.size()));
    ++which;
  }
}

TEST(CtPasses, FrameFftOnTheExecutorDouble) {
  if (!test::nvrtc_present()) GTEST_SKIP() << "no NVRTC";
  if (test::kSanitizerBuild) GTEST_SKIP() << "executions run in the plain build";
  check_passes<double>(Precision::kDouble, 1e-11, test::kDevice75);
}

TEST(CtPasses, FrameFftOnTheExecutorFloat) {
  if (!test::nvrtc_present()) GTEST_SKIP() << "no NVRTC";
  if (test::kSanitizerBuild) GTEST_SKIP() << "executions run in the plain build";
  check_passes<float>(Precision::kFloat, 2e-5, test::kDevice86);
}

}  // namespace
}  // namespace wispen::codegen
