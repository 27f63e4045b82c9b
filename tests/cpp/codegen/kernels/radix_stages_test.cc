// Stage sequences over one shared row: the texts the stages write (comments, twiddle forms, the
// Rader forms and their tables), the refused sequences, and, run on the CPU executor with more
// and with fewer threads than butterflies, the transform against the CPU engine. Forward is the
// DFT; an inverse sequence is the inverse DFT divided by the product of its composite radices
// times its length (the composite codelets scale, the others do not).
#include "codegen/kernels/radix_stages.h"

#include <gtest/gtest.h>

#include <complex>
#include <stdexcept>
#include <string>
#include <vector>

#include "codegen/cuda_backend.h"
#include "codegen/format.h"
#include "codegen/kernel_def.h"
#include "codegen/kernels/kernel_harness.h"
#include "codegen/kernels/rader_tables.h"
#include "codegen/kernels/radix_codelets.h"
#include "codegen/kernels/text_search.h"
#include "codegen/prelude.h"
#include "cuda_like/ops/twiddle_tables.h"
#include "engine/fft/batch.h"

namespace wispen::codegen {
namespace {

using test::count_of;
using test::DeviceBytes;

std::string stages_text(Precision prec, int n, const RadixList& radices, int T, bool inverse,
                        bool tables) {
  KernelBody body(prec, cuda_backend());
  if (tables) register_fft_twiddle_tables(body, prec, n, "tw", radices);
  emit_fft_stages_inplace(body, "buf", n, radices, T, inverse);
  return body.str();
}

TEST(RadixStages, TextsOfTheStagesAndTheirTwiddles) {
  // One stage of 8 with two threads: one butterfly, both threads reach both barriers.
  const std::string s8 = stages_text(Precision::kDouble, 8, {8}, 2, false, false);
  EXPECT_EQ(count_of(s8, "__syncthreads();"), 2) << s8;
  EXPECT_NE(s8.find("  if (t0 < 1) {\n"), std::string::npos) << s8;
  // (4, 4) with four threads: the second stage's comment and span 16 twiddles, from the table
  // (three lookups) or computed (one sincos, two products of powers).
  const std::string s16 = stages_text(Precision::kDouble, 16, {4, 4}, 4, false, true);
  EXPECT_NE(s16.find("  {  // in-place radix-4 (Ls=1)\n"), std::string::npos);
  EXPECT_NE(s16.find("  {  // in-place radix-4 (Ls=4)\n"), std::string::npos);
  EXPECT_EQ(count_of(s16, "tw[("), 3) << s16;
  const std::string f16 = stages_text(Precision::kFloat, 16, {4, 4}, 4, false, true);
  EXPECT_EQ(count_of(f16, "sincos"), 1) << f16;
  EXPECT_EQ(count_of(f16, "tw["), 0);
  // A Rader prime alone: one sub-transform, one batched radix-16 stage per FFT, scale 1/16.
  const std::string r17 = stages_text(Precision::kFloat, 17, {17}, 4, false, false);
  EXPECT_NE(r17.find("  {  // === cooperative Rader P=17 (B=1 x FFT-16) ===\n"), std::string::npos);
  EXPECT_EQ(count_of(r17, "batched radix-16 (L=16, Ls=1)"), 2) << r17;
  EXPECT_NE(r17.find("*(float)0.0625"), std::string::npos);
  // 16 x 17 with a device table: permutation and kernel sections from the sub-table.
  const std::string r272 = stages_text(Precision::kDouble, 272, {16, 17}, 16, false, true);
  EXPECT_NE(r272.find("int pi = (int)((tw + 272)[32 + rk - 1].x);"), std::string::npos);
  EXPECT_NE(r272.find("int po = (int)((tw + 272)[32 + rq].y);"), std::string::npos);
  EXPECT_NE(r272.find("cplx bh = (tw + 272)[16 + "), std::string::npos);
  // 3 x 17 with a table: the scatter covers 48 items.
  const std::string r51 = stages_text(Precision::kDouble, 51, {3, 17}, 3, false, true);
  EXPECT_NE(r51.find("  {  // === cooperative Rader P=17 (B=3 x FFT-16) ===\n"), std::string::npos);
  EXPECT_NE(r51.find(" < 48) {\n"), std::string::npos);
}

TEST(RadixStages, RefusedSequences) {
  KernelBody body(Precision::kDouble, cuda_backend());
  // The cooperative Rader stage is forward only.
  EXPECT_THROW(emit_fft_stages_inplace(body, "buf", 51, {3, 17}, 3, true), std::logic_error);
  // Radices that do not multiply to n.
  EXPECT_THROW(emit_fft_stages_inplace(body, "buf", 24, {4, 4}, 4, false), std::logic_error);
  // Fewer threads than Rader sub-transforms, and a Rader stage that is not last.
  EXPECT_THROW(emit_fft_stages_inplace(body, "buf", 68, {4, 17}, 3, false), std::logic_error);
  EXPECT_THROW(emit_fft_stages_inplace(body, "buf", 68, {17, 4}, 8, false), std::logic_error);
  EXPECT_THROW(emit_rader_shared(body, "buf", 68, 17, 4, 3), std::logic_error);
  EXPECT_THROW(emit_rader_shared(body, "buf", 52, 13, 4, 4), std::logic_error);
}

struct StageCase {
  int n;
  RadixList radices;
  int T;
  bool inverse;
};

// More threads than butterflies, fewer, one; composites, primes, 25, and Rader stages (alone,
// after a factor, after a power of two).
const std::vector<StageCase> kStageCases = {
    {8, {8}, 2, false},          {16, {4, 4}, 4, false},   {360, {8, 9, 5}, 7, false},
    {125, {5, 5, 5}, 64, false}, {50, {25, 2}, 5, false},  {26, {13, 2}, 9, false},
    {17, {17}, 1, false},        {51, {3, 17}, 5, false},  {272, {16, 17}, 16, false},
    {38, {2, 19}, 2, false},     {92, {4, 23}, 23, false}, {360, {8, 9, 5}, 7, true},
    {49, {7, 7}, 3, true},       {12, {4, 3}, 16, true},
};

double inverse_gain(const StageCase& c) {
  double g = c.n;  // unnormalised inverse DFT ...
  for (const int r : c.radices) {
    if (r >= 4 && !is_prime_radix(r)) g /= r;  // ... divided by each composite radix
  }
  return g;
}

// One kernel, one case per `which`; block index = row, thread index = tid.
GeneratedKernel stage_program(Precision prec, bool tables) {
  const Backend& d = cuda_backend();
  KernelDef def("wispen_stages", d);
  def.max_threads = 64;
  def.add_input("cplx", "x");
  def.add_output("cplx", "out");
  def.add_input("cplx", "tw");
  def.add_scalar("int", "which");
  def.set_shared("cplx", "buf");
  KernelBody b(prec, d);
  b.line("int tid = $;", d.thread_index());
  b.line("I64 row = $;", d.block_index_x());
  b.emit("switch (which) {");
  for (std::size_t i = 0; i < kStageCases.size(); ++i) {
    const StageCase& c = kStageCases[i];
    b.tables.clear();
    if (tables) register_fft_twiddle_tables(b, prec, c.n, "tw", c.radices);
    b.line("case $: {", i);
    b.line("for (int i = tid; i < $; i += $) buf[i] = x[row * $ + i];", c.n, c.T, c.n);
    b.barrier();
    emit_fft_stages_inplace(b, "buf", c.n, c.radices, c.T, c.inverse);
    b.line("for (int i = tid; i < $; i += $) out[row * $ + i] = buf[i];", c.n, c.T, c.n);
    b.emit("break; }");
  }
  b.emit("default: break; }");
  GeneratedKernel k;
  k.source = precision_include(d, prec, prec) + complex_prelude(d, prec) + shp_macro(false) +
             def.head() + b.str() + "}\n";
  k.launch.entry = def.name();
  k.launch.params = {"x", "out", "tw", "which"};
  return k;
}

template <class Real>
void check_stages(Precision prec, bool tables, double tol, int device) {
  GeneratedKernel k = stage_program(prec, tables);
  ASSERT_EQ(test::compile_problems(k.source), "");
  test::select_device(device);
  const std::int64_t nrows = 3;
  for (std::size_t i = 0; i < kStageCases.size(); ++i) {
    const StageCase& c = kStageCases[i];
    SCOPED_TRACE("n=" + std::to_string(c.n) + (c.inverse ? " inverse" : " forward"));
    const std::size_t count = static_cast<std::size_t>(nrows * c.n);
    const auto x64 = test::random_complex(count, static_cast<std::uint32_t>(100 + i));
    const std::vector<std::complex<Real>> x(x64.begin(), x64.end());
    std::vector<std::complex<Real>> ref(count);
    fft_batch<Real>(x.data(), ref.data(), nrows, c.n, c.inverse);
    if (c.inverse) {
      for (auto& v : ref) v *= static_cast<Real>(inverse_gain(c));
    }
    std::vector<unsigned char> fill((count + 8) * sizeof(x[0]), test::kSentinelByte);
    DeviceBytes dx(x), dout(fill);
    const devptr_t tw = tables ? fft_twiddle_table_f64(c.n, largest_rader_prime(c.n))
                               : fft_twiddle_table_f32(c.n, 0);
    devptr_t twp = tw;
    int which = static_cast<int>(i);
    k.launch.block = static_cast<unsigned>(c.T);
    k.launch.shared_bytes =
        static_cast<std::uint32_t>((c.n + rader_scratch_elems(c.n)) * complex_elem_bytes(prec));
    test::run_kernel(device, k, nrows, {dx.arg(), dout.arg(), &twp, &which});
    const auto out = dout.read<std::complex<Real>>(count);
    EXPECT_LE(test::max_abs_diff(out, ref, count), tol * test::max_abs(ref, count));
    EXPECT_TRUE(test::sentinel_kept(dout.read<unsigned char>(fill.size()), count * sizeof(x[0]),
                                    fill.size()));
  }
}

TEST(RadixStages, SequencesOnTheExecutorDoubleWithTables) {
  if (!test::nvrtc_present()) GTEST_SKIP() << "no NVRTC";
  if (test::kSanitizerBuild) GTEST_SKIP() << "executions run in the plain build";
  check_stages<double>(Precision::kDouble, true, 1e-11, test::kDevice86);
}

TEST(RadixStages, SequencesOnTheExecutorFloatComputed) {
  if (!test::nvrtc_present()) GTEST_SKIP() << "no NVRTC";
  if (test::kSanitizerBuild) GTEST_SKIP() << "executions run in the plain build";
  check_stages<float>(Precision::kFloat, false, 2e-5, test::kDevice75);
}

}  // namespace
}  // namespace wispen::codegen
