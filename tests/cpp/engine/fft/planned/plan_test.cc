// Radix lists, step schedules, plan tables and the sharing rules of the plan and twiddle
// caches.
#include "engine/fft/planned/plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/fft_scratch.h"
#include "engine/fft/length_predicates.h"
#include "engine/fft/planned/execute.h"
#include "engine/fft/twiddles.h"

namespace wispen {
namespace {

TEST(PlanRadices, Table) {
  const struct {
    int n;
    std::vector<int> radices;
  } cases[] = {{16, {4, 4}},
               {32, {8, 4}},
               {64, {4, 4, 4}},
               {128, {8, 4, 4}},
               {512, {8, 4, 4, 4}},
               {2048, {8, 4, 4, 4, 4}},
               {1024, {4, 4, 4, 4, 4}},
               {24, {4, 2, 3}},
               {40, {4, 2, 5}},
               {52, {4, 13}},
               {63, {3, 3, 7}},
               {75, {5, 5, 3}},
               {99, {11, 3, 3}},
               {117, {13, 3, 3}},
               {325, {5, 5, 13}},
               {675, {5, 5, 3, 3, 3}},
               {1001, {13, 7, 11}},
               {26, {13, 2}},
               {42, {7, 3, 2}},
               {50, {5, 5, 2}},
               {70, {7, 5, 2}},
               {90, {3, 3, 5, 2}},
               {2, {2}},
               {6, {2, 3}},
               {8, {4, 2}},
               {1, {}},
               {30030, {13, 3, 5, 7, 11, 2}},
               {1025024, {4, 4, 4, 4, 4, 7, 11, 13}},
               {12 * 49, {4, 3, 7, 7}}};
  for (const auto& c : cases) EXPECT_EQ(plan_radices(c.n), c.radices) << c.n;
}

TEST(FftPlan, LayoutOfSixteen) {
  const FftPlan<double> plan = build_fft_plan<double>(16, false);
  EXPECT_EQ(plan.radices, (std::vector<std::int32_t>{4, 4}));
  EXPECT_EQ(plan.tw_dup_offsets, (std::vector<std::int64_t>{0, 0}));
  EXPECT_EQ(plan.tw_cplx_offsets, (std::vector<std::int64_t>{0, 0}));
  EXPECT_EQ(plan.root_offsets, (std::vector<std::int64_t>{0, 4}));
  EXPECT_EQ(plan.tw_dup.size(), 48u);
  EXPECT_EQ(plan.tw_cplx.size(), 24u);
  EXPECT_EQ(plan.root_cos.size(), 8u);
  // w_j[k] = exp(-2πi·j·k/16) in both layouts.
  for (int j = 1; j < 4; ++j) {
    for (int k = 0; k < 4; ++k) {
      const std::complex<double> w = std::polar(1.0, -2 * M_PI * j * k / 16);
      const std::size_t re = 2 * (2 * (j - 1) * 4 + k), im = 2 * (2 * (j - 1) * 4 + 4 + k);
      EXPECT_NEAR(plan.tw_dup[re], w.real(), 1e-15);
      EXPECT_EQ(plan.tw_dup[re + 1], plan.tw_dup[re]);
      EXPECT_NEAR(plan.tw_dup[im], w.imag(), 1e-15);
      EXPECT_EQ(plan.tw_dup[im + 1], plan.tw_dup[im]);
      const std::size_t c = 2 * ((j - 1) * 4 + k);
      EXPECT_EQ(plan.tw_cplx[c], plan.tw_dup[re]);
      EXPECT_EQ(plan.tw_cplx[c + 1], plan.tw_dup[im]);
    }
  }
}

TEST(FftPlan, InversePlanMirrorsForward) {
  for (int n : {16, 90, 1001, 2048}) {
    const FftPlan<double> f = build_fft_plan<double>(n, false);
    const FftPlan<double> i = build_fft_plan<double>(n, true);
    ASSERT_EQ(f.tw_dup.size(), i.tw_dup.size());
    for (std::size_t k = 0; k < f.tw_dup.size(); ++k) {
      // Cosine pairs are equal, sine pairs exactly negated: the angles are negated bit for bit.
      const bool same = f.tw_dup[k] == i.tw_dup[k], negated = f.tw_dup[k] == -i.tw_dup[k];
      ASSERT_TRUE(same || negated) << n << " at " << k;
    }
    for (std::size_t k = 0; k < f.root_sin.size(); ++k) {
      EXPECT_EQ(f.root_cos[k], i.root_cos[k]);
      EXPECT_EQ(f.root_sin[k], -i.root_sin[k]);
    }
  }
}

TEST(FftPlan, OddStagesHaveNoInterleavedTwiddles) {
  const FftPlan<float> plan = build_fft_plan<float>(4 * 3 * 5, false);  // radices 4, 3, 5
  EXPECT_EQ(plan.tw_cplx.size(), 0u);
  // Stage 1: radix 3 at span 4; stage 2: radix 5 at span 12.
  EXPECT_EQ(plan.tw_dup_offsets, (std::vector<std::int64_t>{0, 0, 4 * 4 * 2}));
  EXPECT_EQ(plan.tw_dup.size(), static_cast<std::size_t>(4 * 4 * 2 + 4 * 12 * 4));
}

TEST(FftPlanCache, SameAddressFromEveryThread) {
  constexpr int kThreads = 8;
  std::vector<const FftPlan<double>*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&seen, t] { seen[t] = fft_plan_f64(3 * 1024 * 7, t % 2 == 0); });
  }
  for (auto& th : threads) th.join();
  for (int t = 2; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[t % 2]);
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_EQ(fft_plan_f64(3 * 1024 * 7, true), seen[0]);
  // Alternating keys in one thread go through the locked map and still agree.
  EXPECT_EQ(fft_plan_f32(64, false), fft_plan_f32(64, false));
  const FftPlan<float>* a = fft_plan_f32(64, false);
  fft_plan_f32(128, false);
  EXPECT_EQ(fft_plan_f32(64, false), a);
}

TEST(TwiddleTable, ValuesAndEmptyLength) {
  EXPECT_TRUE(twiddle_table(0).empty());
  EXPECT_EQ(&twiddle_table(0), &twiddle_table(0));
  const auto& t = twiddle_table(12);
  ASSERT_EQ(t.size(), 12u);
  for (int k = 0; k < 12; ++k) {
    EXPECT_NEAR(std::abs(t[k] - std::polar(1.0, -2 * M_PI * k / 12)), 0.0, 1e-15);
  }
  EXPECT_EQ(&twiddle_table(12), &t);
}

TEST(RfftTwiddles, Layout) {
  const RfftTwiddles<float>* tw = rfft_twiddles_f32(10);
  ASSERT_EQ(tw->w.size(), 12u);
  for (int k = 0; k <= 5; ++k) {
    const float c = tw->w[2 * k], s = tw->w[2 * k + 1];
    EXPECT_NEAR(c, std::cos(-2 * M_PI * k / 10), 1e-7);
    EXPECT_NEAR(s, std::sin(-2 * M_PI * k / 10), 1e-7);
    EXPECT_EQ(tw->w_re_dup[2 * k], c);
    EXPECT_EQ(tw->w_re_dup[2 * k + 1], c);
    EXPECT_EQ(tw->w_im_dup[2 * k + 1], s);
    EXPECT_EQ(tw->w_neg_im_dup[2 * k], -s);
    EXPECT_EQ(tw->w_conj[2 * k], c);
    EXPECT_EQ(tw->w_conj[2 * k + 1], -s);
  }
  EXPECT_EQ(rfft_twiddles_f32(10), tw);
  EXPECT_NE(static_cast<const void*>(rfft_twiddles_f64(10)), static_cast<const void*>(tw));
}

// Exact schedules of lengths that take the fixed and the fused steps, on a processor whose L1
// has 12 ways (which stages run tiled depends on the ways: see the next tests).
TEST(PlanSteps, Table) {
  using K = PlannedKernel;
  constexpr StepRow in = StepRow::kInput, a = StepRow::kScratchA, out = StepRow::kOutput;
  struct Want {
    K kernel;
    StepRow src, dst;
    int radix, stage, m;
  };
  const struct {
    int n;
    std::vector<Want> steps;
  } cases[] = {
      {16, {{K::kFirst16, in, out, 4, 0, 1}}},
      {32, {{K::kFirst8, in, a, 8, 0, 1}, {K::kRadix4, a, out, 4, 1, 8}}},
      {64, {{K::kFirst4, in, a, 4, 0, 1}, {K::kRadix16Dup, a, out, 4, 1, 4}}},
      {1024, {{K::kFirst64, in, a, 4, 0, 1}, {K::kRadix16, a, out, 4, 3, 64}}},
      // Seven 4s on a row that sits in L2 start with the 64-point pass too.
      {16384,
       {{K::kFirst64, in, out, 4, 0, 1},
        {K::kRadix16, out, a, 4, 3, 64},
        {K::kRadix16Tiled, a, out, 4, 5, 1024}}},
      // 4, 2 as one 8-point pass, then 3 · 5 fused (leaving 5 · 5 to pair up), then 5 · 5.
      {3000,
       {{K::kFirst8, in, out, 4, 0, 1},
        {K::kOddPair, out, a, 3, 2, 8},
        {K::kRadix25, a, out, 5, 4, 120}}},
      {45, {{K::kFirst9, in, a, 3, 0, 1}, {K::kOdd, a, out, 5, 2, 9}}},
      // Double 8192 and 131072: the 4s first, the 8 last as a radix-8 stage.
      {8192,
       {{K::kFirst64, in, out, 4, 0, 1},
        {K::kRadix16, out, a, 4, 3, 64},
        {K::kRadix8, a, out, 8, 5, 1024}}},
      {131072,
       {{K::kFirst64, in, a, 4, 0, 1},
        {K::kRadix16, a, out, 4, 3, 64},
        {K::kRadix16, out, a, 4, 5, 1024},
        {K::kRadix8, a, out, 8, 7, 16384}}},
      // Twice an odd number led by a single odd prime: 13 and 2 as one 26-point first pass,
      // then the two odd pairs at even spans (no remainder columns).
      {30030,
       {{K::kFirstOddTwo, in, out, 13, 0, 1},
        {K::kOddPair, out, a, 3, 2, 26},
        {K::kOddPair, a, out, 7, 4, 390}}},
      // Led by an equal pair: radix 2 first, then the odd radices ascending.
      {90,
       {{K::kFirst2, in, out, 2, 0, 1},
        {K::kRadix9, out, a, 3, 1, 2},
        {K::kOdd, a, out, 5, 3, 18}}},
      // An even number of 4s after it keeps the 8 first.
      {32768,
       {{K::kFirst8, in, a, 8, 0, 1},
        {K::kRadix16Dup, a, out, 4, 1, 8},
        {K::kRadix16Tiled, out, a, 4, 3, 128},
        {K::kRadix16Tiled, a, out, 4, 5, 2048}}},
  };
  // The steps of a plan against the wanted ones; `what` names the plan in failures.
  auto expect_steps = [](const std::vector<PlannedStep>& steps, const std::vector<Want>& wanted,
                         const std::string& what) {
    ASSERT_EQ(steps.size(), wanted.size()) << what;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      const PlannedStep& got = steps[i];
      const Want& want = wanted[i];
      EXPECT_EQ(got.kernel, want.kernel) << what << " step " << i;
      EXPECT_EQ(got.src, want.src) << what << " step " << i;
      EXPECT_EQ(got.dst, want.dst) << what << " step " << i;
      EXPECT_EQ(got.radix, want.radix) << what << " step " << i;
      EXPECT_EQ(got.stage, want.stage) << what << " step " << i;
      EXPECT_EQ(got.m, want.m) << what << " step " << i;
    }
  };
  for (const auto& c : cases) {
    expect_steps(build_fft_plan<double>(c.n, false, 12).steps, c.steps, std::to_string(c.n));
  }
  EXPECT_EQ(build_fft_plan<double>(3000, false).steps[1].radix2, 5);
  // Float 30030 runs the same steps as double.
  const std::vector<Want> float_30030 = {{K::kFirstOddTwo, in, out, 13, 0, 1},
                                         {K::kOddPair, out, a, 3, 2, 26},
                                         {K::kOddPair, a, out, 7, 4, 390}};
  expect_steps(build_fft_plan<float>(30030, false, 12).steps, float_30030, "float 30030");
  // Float keeps the 8 first at those lengths.
  for (int n : {8192, 131072}) {
    EXPECT_EQ(plan_radices_of<double>(n).back(), 8) << n;
    EXPECT_EQ(plan_radices_of<float>(n), plan_radices(n)) << n;
    EXPECT_EQ(build_fft_plan<float>(n, false).steps[0].kernel, K::kFirst8) << n;
  }
  EXPECT_EQ(plan_radices_of<double>(1 << 19), plan_radices(1 << 19));
  // Twice an odd number, not below 18: the 2 second where the list starts with a single odd
  // prime and the odd part is not two radices up to 7; else the 2 first, in double always, in
  // float where the odd part is two radices up to 7.
  struct TwiceOdd {
    int n;
    std::vector<int> f64, f32;
  };
  const TwiceOdd twice_odd[] = {{1050, {2, 3, 5, 5, 7}, plan_radices(1050)},
                                {14, plan_radices(14), plan_radices(14)},
                                {18, {2, 3, 3}, {2, 3, 3}},
                                {98, {2, 7, 7}, {2, 7, 7}},
                                {70, {2, 5, 7}, {2, 5, 7}},
                                {30, {2, 3, 5}, {2, 3, 5}},
                                {90, {2, 3, 3, 5}, plan_radices(90)},
                                {66, {11, 2, 3}, {11, 2, 3}},
                                {242, {11, 2, 11}, {11, 2, 11}},
                                {30030, {13, 2, 3, 5, 7, 11}, {13, 2, 3, 5, 7, 11}},
                                {22, {11, 2}, {11, 2}}};
  for (const TwiceOdd& c : twice_odd) {
    EXPECT_EQ(plan_radices_of<double>(c.n), c.f64) << c.n;
    EXPECT_EQ(plan_radices_of<float>(c.n), c.f32) << c.n;
  }
  EXPECT_TRUE(build_fft_plan<double>(64, false).compile_time_call);
  EXPECT_TRUE(build_fft_plan<float>(128, false).compile_time_call);
  EXPECT_FALSE(build_fft_plan<float>(2048, false).compile_time_call);
  EXPECT_TRUE(build_fft_plan<float>(1024, false).compile_time_call);
}

// Every fast length's schedule runs its stages in order, each step at the span of the stages
// before it, reading the input first and then the row the step before wrote; the rows written
// alternate between scratch row a and the output, ending at the output (scratch row b is never
// used); the direct sums finish remainder columns exactly on the radix-2 stages whose span is
// not a multiple of the vector width.
template <class Real>
void check_schedules(int width) {
  for (int n = 16; n <= 20000; ++n) {
    if (!is_fast_length(n)) continue;
    const FftPlan<Real> plan = build_fft_plan<Real>(n, true);
    ASSERT_FALSE(plan.steps.empty()) << n;
    int stage = 0;
    std::int64_t m = 1;
    StepRow expect_src = StepRow::kInput;
    for (std::size_t i = 0; i < plan.steps.size(); ++i) {
      const PlannedStep& st = plan.steps[i];
      const bool last = i + 1 == plan.steps.size();
      ASSERT_EQ(st.stage, stage) << n;
      ASSERT_EQ(st.m, m) << n;
      ASSERT_EQ(st.src, expect_src) << n;
      const std::size_t after = plan.steps.size() - 1 - i;  // steps after this one
      ASSERT_EQ(st.dst, after % 2 == 0 ? StepRow::kOutput : StepRow::kScratchA) << n;
      ASSERT_TRUE(!last || st.dst == StepRow::kOutput) << n;
      int spans = 1;  // stages the step covers
      switch (st.kernel) {
        case PlannedKernel::kFirst64:
          spans = 3;
          break;
        case PlannedKernel::kFirst16:
        case PlannedKernel::kFirstOddTwo:
        case PlannedKernel::kFirst9:
        case PlannedKernel::kFirst25:
        case PlannedKernel::kFirst49:
        case PlannedKernel::kRadix16:
        case PlannedKernel::kRadix16Dup:
        case PlannedKernel::kRadix16Tiled:
        case PlannedKernel::kRadix9:
        case PlannedKernel::kRadix25:
        case PlannedKernel::kRadix49:
        case PlannedKernel::kOddPair:
          spans = 2;
          break;
        case PlannedKernel::kFirst8:
          spans = plan.radices[stage] == 8 ? 1 : 2;  // 8, or 4, 2 as one 8-point pass
          break;
        default:
          break;
      }
      const int r = plan.radices[stage];
      const bool radix2_stage = spans == 1 && stage > 0 && r == 2;
      EXPECT_EQ(st.columns_from, radix2_stage && m % width != 0 ? m - m % width : -1) << n;
      for (int k = 0; k < spans; ++k) m *= plan.radices[stage + k];
      stage += spans;
      expect_src = st.dst;
    }
    EXPECT_EQ(stage, static_cast<int>(plan.radices.size())) << n;
    EXPECT_EQ(m, n);
  }
}

// The spans m of the radix-16 stages that run on tiles, in order.
template <class Real>
std::vector<int> tiled_spans(int n, int l1_ways) {
  std::vector<int> spans;
  for (const PlannedStep& step : build_fft_plan<Real>(n, false, l1_ways).steps) {
    if (step.kernel == PlannedKernel::kRadix16Tiled) spans.push_back(step.m);
  }
  return spans;
}

// With 12 ways (or unknown) only double stages with output streams a multiple of 2 KiB apart on
// rows of 64 KiB to 2 MiB run tiled; with 8 ways every radix-16 stage whose input streams lie a
// multiple of 2 KiB apart, up to output strides of 256 KiB and rows of 8 MiB, and never one
// whose span is not a whole number of tiles (8 double or 16 float columns).
TEST(PlanSteps, TiledRadix16StagesFollowTheL1Ways) {
  const struct {
    bool f64;
    int n, ways;
    std::vector<int> spans;
  } cases[] = {
      {true, 4096, 12, {256}},
      {true, 4096, 0, {256}},
      {true, 4096, 8, {16, 256}},
      {true, 2048, 12, {}},
      {true, 2048, 8, {8, 128}},
      {true, 1024, 8, {}},           // input streams 1 KiB apart
      {true, 16384, 8, {64, 1024}},  // the 64-point first pass is not a radix-16 stage
      {true, 32768, 12, {128, 2048}},
      {true, 32768, 8, {8, 128, 2048}},
      {true, 1 << 18, 12, {}},         // 4 MiB, past the 12-way rule's 2 MiB
      {true, 1 << 18, 8, {64, 1024}},  // m = 16384: output streams 256 KiB apart
      {true, 1 << 19, 8, {}},          // 8 MiB
      {true, 8192, 8, {64}},           // then the radix-8 stage
      {false, 65536, 12, {}},
      {false, 65536, 8, {16, 256, 4096}},
      {false, 8192, 8, {128}},  // m = 8 is half a float tile
      {false, 2048, 8, {}},     // input streams 1 KiB apart
      {false, 1 << 19, 8, {128, 2048}},
  };
  for (const auto& c : cases) {
    const std::vector<int> spans =
        c.f64 ? tiled_spans<double>(c.n, c.ways) : tiled_spans<float>(c.n, c.ways);
    EXPECT_EQ(spans, c.spans) << (c.f64 ? "double " : "float ") << c.n << ", " << c.ways << " ways";
  }
}

// The 16- and 64-point first passes read their streams a line at a time on an 8-way L1 where
// the sixteen streams of a block lie a multiple of 2 KiB apart, on rows below 8 MiB.
TEST(PlanSteps, FirstPassesReadWholeLinesOnAnEightWayL1) {
  const struct {
    bool f64;
    int n, ways;
    bool whole_lines;
  } cases[] = {
      {true, 4096, 8, true},     {true, 8192, 8, true},      {true, 1 << 18, 8, true},
      {true, 4096, 12, false},   {true, 4096, 0, false},     {true, 1024, 8, false},
      {true, 1 << 20, 8, false}, {false, 4096, 8, true},     {false, 65536, 8, true},
      {false, 2048, 8, false},   {false, 1 << 20, 8, false}, {false, 65536, 12, false},
  };
  for (const auto& c : cases) {
    const PlannedStep first = c.f64 ? build_fft_plan<double>(c.n, false, c.ways).steps[0]
                                    : build_fft_plan<float>(c.n, false, c.ways).steps[0];
    EXPECT_EQ(first.whole_lines, c.whole_lines)
        << (c.f64 ? "double " : "float ") << c.n << ", " << c.ways << " ways";
  }
}

// Tiled and untiled stages, and first passes reading line pairs or single vectors, compute the
// same sums in the same order: the plans for either L1 give the same bits, so a result does
// not depend on the processor's caches.
template <class Real>
void check_same_bits_for_both_l1s() {
  for (int n = 1024; n <= (1 << 18); n *= 2) {
    std::vector<std::complex<Real>> x(n), a(n), b(n), narrow(n), wide(n);
    for (int i = 0; i < n; ++i) x[i] = {Real(std::sin(0.37 * i)), Real(std::cos(1.1 * i * i))};
    for (bool inverse : {false, true}) {
      const FftPremultiplier<Real> none;
      const FftPlan<Real> eight = build_fft_plan<Real>(n, inverse, 8);
      const FftPlan<Real> twelve = build_fft_plan<Real>(n, inverse, 12);
      fft_execute<Real>(x.data(), narrow.data(), n, &eight, inverse, Real(1) / n, a.data(),
                        b.data(), &none);
      fft_execute<Real>(x.data(), wide.data(), n, &twelve, inverse, Real(1) / n, a.data(), b.data(),
                        &none);
      EXPECT_EQ(narrow, wide) << sizeof(Real) * 8 << "-bit " << n << (inverse ? " inverse" : "");
    }
  }
}

TEST(PlanSteps, SameBitsWhateverTheL1) {
  check_same_bits_for_both_l1s<double>();
  check_same_bits_for_both_l1s<float>();
}

TEST(PlanSteps, CoverEveryStageOnceInOrder) {
  check_schedules<double>(2);
  check_schedules<float>(4);
}

TEST(FftThreadScratch, OnePerThread) {
  FftThreadScratch<double>* mine = thread_fft_scratch_f64();
  EXPECT_EQ(thread_fft_scratch_f64(), mine);
  mine->buffer.resize(100);
  FftThreadScratch<double>* other = nullptr;
  std::size_t other_size = 1;
  std::thread([&] {
    other = thread_fft_scratch_f64();
    other_size = other->buffer.size();
  }).join();
  EXPECT_NE(other, mine);
  EXPECT_EQ(other_size, 0u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(mine->buffer.data()) % 64, 0u);
}

}  // namespace
}  // namespace wispen
