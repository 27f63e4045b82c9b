// The autotuners' candidate lists against worked examples, and the timing protocol over a
// stand-in "launch" (one small fill) with scripted event times: the winner, ties, skipped
// candidates, the measured run's size and the order of calls on the default stream.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "cuda_like/tune/autotuners.h"
#include "pool_fixture.h"

namespace wispen::test {
namespace {

using AutotuneTest = DriverTest;

TEST(FftSplitCandidates, WorkedExamples) {
  struct Case {
    std::int32_t n;
    std::vector<std::int32_t> want;
  };
  const Case cases[] = {
      {1024, {4, 8, 16, 32}},
      {8, {4, 8}},
      {4, {4}},
      {2, {}},
      {1000, {10, 20}},
      {96, {6, 12, 24}},
      {360, {30}},
      {720, {30}},
      {17, {17}},
      {51, {}},
      {0, {}},
      {-8, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(fft_split_candidates(c.n), c.want);
  }
}

TEST(FftTuneCandidates, CountsOrderAndConditionalEntries) {
  struct Case {
    std::int32_t n;
    bool half;
    std::size_t count;
  };
  const Case cases[] = {{1024, false, 20}, {1000, false, 18}, {51, false, 11}, {1024, true, 21}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(fft_tune_candidates(c.n, c.half).size(), c.count);
  }
  // n 1000: the fixed head, splits 10 and 20, then var 4, 1, 5 and 8.
  const std::vector<ShapeHint> want{
      {0, 0, 0, 0, 0},   {0, 2, 0, 1, 0},   {0, 0, 64, 1, 0},  {0, 2, 64, 1, 0}, {0, 0, 128, 1, 0},
      {0, 2, 128, 1, 0}, {0, 0, 256, 1, 0}, {0, 2, 256, 1, 0}, {0, 1, 0, 1, 0},  {0, 4, 0, 1, 0},
      {10, 0, 0, 2, 0},  {10, 2, 0, 2, 0},  {20, 0, 0, 2, 0},  {20, 2, 0, 2, 0}, {0, 0, 0, 1, 4},
      {0, 0, 0, 1, 1},   {0, 0, 0, 1, 5},   {0, 0, 0, 2, 8},
  };
  EXPECT_EQ(fft_tune_candidates(1000, false), want);
  // The half variant comes just before the last entry; a Rader length drops var 4.
  const std::vector<ShapeHint> half = fft_tune_candidates(1024, true);
  EXPECT_EQ(half[19], (ShapeHint{0, 0, 0, 2, 2}));
  EXPECT_EQ(half[20], (ShapeHint{0, 0, 0, 2, 8}));
  for (const ShapeHint& h : fft_tune_candidates(51, false)) EXPECT_NE(h.var, 4);
}

TEST(FrameCandidateLists, FramedAndInverse) {
  const std::vector<ShapeHint> framed{
      {}, {0, 0, 64, 0, 0}, {0, 0, 128, 0, 0}, {0, 0, 256, 0, 0}, {0, 0, 0, 0, 4}};
  const std::vector<ShapeHint> inverse{
      {}, {0, 0, 64, 0, 0}, {0, 0, 128, 0, 0}, {0, 0, 256, 0, 0}, {0, 0, 512, 0, 0}};
  EXPECT_EQ(framed_tune_candidates(), framed);
  EXPECT_EQ(istft_tune_candidates(), inverse);
}

// Candidates whose ept says how they behave: 1 throws a standard exception, 2 throws another
// object (not skipped), anything else runs one small fill.
struct FakeDriver {
  DeviceBuffer work{device_acquire(64, nullptr), nullptr};
  std::vector<ShapeHint> seen;
  void operator()(const ShapeHint& h) {
    seen.push_back(h);
    if (h.ept == 1) throw std::invalid_argument("refused");
    if (h.ept == 2) throw 7;
    ASSERT_EQ(memsetD8Async(work.p, 1, 64, nullptr), 0);
  }
};

TEST_F(AutotuneTest, FastestWinsTiesKeepTheEarlierFailuresAreSkipped) {
  standin().set_attribute(0, 38, 8192);  // a small flush buffer, made at the first timing
  const ShapeHint a{}, b{0, 0, 64, 0, 0}, c{0, 0, 128, 0, 0}, bad{1, 0, 0, 0, 0};
  struct Case {
    const char* name;
    std::vector<ShapeHint> candidates;
    std::vector<float> times;  // per timed iteration; iters 1, warmup 1: two per candidate
    ShapeHint winner;
    float ms;
  };
  const Case cases[] = {
      {"later faster", {a, b, c}, {3, 3, 2, 2.5f, 4, 4}, b, 2.0f},
      {"tie keeps earlier", {a, b}, {2, 2, 2, 2}, a, 2.0f},
      {"min of both runs", {a, b}, {5, 1.5f, 2, 2}, a, 1.5f},
      {"failing skipped", {a, bad, c}, {3, 3, 1, 1}, c, 1.0f},
      {"all failing", {bad, bad}, {}, ShapeHint{}, 1e30f},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FakeDriver drv;
    script_elapsed(k.times);
    const TuneResult r =
        tune_candidates(0, k.candidates, 1, 1, [&](const ShapeHint& h) { drv(h); });
    EXPECT_EQ(r.hint, k.winner);
    EXPECT_EQ(r.ms, k.ms);
    script_elapsed({});
  }
  FakeDriver drv;
  EXPECT_THROW(
      tune_candidates(0, {a, ShapeHint{2, 0, 0, 0, 0}}, 1, 1, [&](const ShapeHint& h) { drv(h); }),
      int);
}

TEST_F(AutotuneTest, ProtocolOnTheDefaultStreamAndTheMeasuredRunSize) {
  standin().set_attribute(0, 38, 8192);
  const L2Flush& fl = l2_flush_buffer(0);
  struct Case {
    int iters, warmup;
    float t1;      // every warm-up timing iteration reports this
    int measured;  // iterations of the measured run
  };
  const Case cases[] = {
      {50, 10, 10.0f, 2},  // trunc(25 / 10)
      {50, 0, 0.1f, 50},   // 250 capped by iters
      {3, 2, 0.0f, 3},     // t1 <= 0: iters
      {0, 1, 40.0f, 1},    // at least one
      {-5, 1, 1.0f, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.iters);
    FakeDriver drv;
    const int timed = std::max(c.warmup, 1);
    std::vector<float> times(static_cast<std::size_t>(timed), c.t1);
    times.resize(static_cast<std::size_t>(timed + c.measured), 100.0f);
    script_elapsed(times);
    standin().clear_log();
    const TuneResult r =
        tune_candidates(0, {ShapeHint{}}, c.iters, c.warmup, [&](const ShapeHint& h) { drv(h); });
    script_elapsed({});
    EXPECT_EQ(r.ms, c.t1);
    EXPECT_EQ(drv.seen.size(), static_cast<std::size_t>(1 + timed + c.measured));
    EXPECT_EQ(calls("cuEventElapsedTime"), timed + c.measured);
    // Every fill is either the candidate's (64 bytes) or a flush of the whole buffer.
    long flushes = 0;
    for (const std::string& line : standin().log()) {
      if (line.rfind("cuMemsetD8Async", 0) != 0) continue;
      EXPECT_NE(line.find("stream=0"), std::string::npos) << line;
      if (line.find(std::to_string(fl.bytes) + " 0 ") != std::string::npos) ++flushes;
    }
    EXPECT_EQ(flushes, timed + 100 + c.measured);
    EXPECT_EQ(calls("cuStreamSynchronize"), 3);  // after the warm-up, after each timing
  }
}

TEST_F(AutotuneTest, UntunableFftShapesGiveNoResult) {
  struct Case {
    bool is_double;
    std::int32_t n;
  };
  const Case cases[] = {{true, 16384}, {false, 32768}, {true, 3},
                        {false, 3},    {true, 0},      {true, 2 * 1031}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    const long before = calls("cuMemAlloc_v2");
    const auto r = c.is_double ? fft_autotune<double>(0, 1, c.n, false, 0, 1, 1, false)
                               : fft_autotune<float>(0, 1, c.n, false, 0, 1, 1, false);
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(calls("cuMemAlloc_v2"), before);
  }
  // Real lengths: a failing cooperative Rader rule, a Bluestein length, the power-of-two and
  // even limits, too short.
  const Case real[] = {{true, 69},    {false, 69}, {true, 47},
                       {true, 16384}, {true, 3},   {true, 2 * 8200}};
  for (const Case& c : real) {
    SCOPED_TRACE(c.n);
    const auto r = c.is_double ? rfft_autotune<double>(0, 1, c.n, false, 0, 1, 1)
                               : rfft_autotune<float>(0, 1, c.n, false, 0, 1, 1);
    EXPECT_FALSE(r.has_value());
  }
  ensure_device(0);
}

}  // namespace
}  // namespace wispen::test
