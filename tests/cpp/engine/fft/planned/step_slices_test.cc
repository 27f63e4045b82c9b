// Steps of long rows split among threads: the slices of every step cover its groups and
// columns exactly once on the kernels' alignment, and a row gives the same bits on any thread
// count, at both kernel widths (the binary runs once per width).
#include "engine/fft/planned/step_slices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include "common/parallel_loops.h"
#include "common/thread_setting_guard.h"
#include "engine/fft/bluestein.h"
#include "engine/fft/planned/execute.h"
#include "engine/fft/planned/plan.h"
#include "engine/fft_reference.h"

namespace wispen {
namespace {

// Rows whose schedules take each kind of step that splits: first passes of 8, 16 and 64 points,
// radix-16 stages plain, with duplicated twiddles and tiled, the double radix-8 stage, and the
// odd stages (3 · 2^16; 540540 = 4·27·5·7·11·13 with fused 9, 3·5 and 7·11 steps and a last
// radix-13 stage of 41580 columns, whose vector and scalar tail falls in the last column
// slice; 1323000 = 8·27·125·49 with fused 25 and 49 steps). The first passes of the others:
// 2 (double) or 9 (float) for 2·3^11, 4 for 4·3^10, 13 for 3^7·11·13, 25 for 5^8 and 49 for
// 7^6, each with groups left to the scalar lanes of the last slice. Float 2·3^11 ends with a
// radix-3 and a radix-2 stage, and 3^7·11·13 has a radix-3 stage, that leave remainder columns
// to the direct sums. Steps with fewer groups than parts: float 30030's 7 · 11 step (2 groups,
// their columns cut apart), double 9000's and 12500's 25-point steps (5 groups of 72 and 100
// columns, one part each); those rows of 128 to 256 KiB split as well.
constexpr int kSlicedLengths[] = {32768,  65536,   131072, 262144, 3 * 65536,
                                  540540, 1323000, 354294, 236196, 312741,
                                  390625, 117649,  30030,  9000,   12500};

TEST(StepSlices, CoverEveryStepOnceOnWholeVectors) {
  for (int n : kSlicedLengths) {
    std::vector<PlannedStep> steps = build_fft_plan<double>(n, false).steps;
    for (const PlannedStep& step : build_fft_plan<float>(n, false).steps) steps.push_back(step);
    for (const PlannedStep& step : steps) {
      const bool first = step.stage == 0;
      const int groups = n / (step_group_points(step) * step.m);
      const int columns = first ? 1 : step.m;
      for (int parts : {2, 3, 4, 8, 64}) {
        StepSlice slices[kMaxStepSlices];
        const int count = split_step(step, n, parts, slices);
        // A step splits where it has two whole units of work: two groups or two units of
        // columns.
        const int unit = step_slice_columns(step);
        const bool splits =
            first ? groups / kStepSliceGroups >= 2 : groups >= 2 || columns / unit >= 2;
        if (!splits) {
          EXPECT_LT(count, 2) << n << " stage " << step.stage << " parts " << parts;
          continue;
        }
        ASSERT_GE(count, 2) << n << " stage " << step.stage << " parts " << parts;
        ASSERT_LE(count, parts);
        std::vector<int> hits(std::size_t(groups) * columns, 0);
        for (int i = 0; i < count; ++i) {
          const StepSlice& s = slices[i];
          const int align_g = first ? kStepSliceGroups : 1;
          EXPECT_TRUE(s.group_begin % align_g == 0 &&
                      (s.group_end % align_g == 0 || s.group_end == groups));
          EXPECT_TRUE(first || (s.column_begin % unit == 0 &&
                                (s.column_end % unit == 0 || s.column_end == columns)));
          for (int g = s.group_begin; g < s.group_end; ++g) {
            for (int j = s.column_begin; j < s.column_end; ++j)
              ++hits[std::size_t(g) * columns + j];
          }
        }
        for (std::size_t k = 0; k < hits.size(); ++k) {
          ASSERT_EQ(hits[k], 1) << n << " stage " << step.stage << " parts " << parts << " at "
                                << k;
        }
      }
    }
  }
}

// One planned row at a thread count, every row it writes first filled with NaN.
template <class Real>
std::vector<std::complex<Real>> row_bits(const std::vector<std::complex<Real>>& x, bool inverse,
                                         int threads) {
  testing::ThreadSettingGuard scoped(threads);
  const int n = static_cast<int>(x.size());
  const std::complex<Real> nan(std::numeric_limits<Real>::quiet_NaN(), 0);
  std::vector<std::complex<Real>> out(n, nan), a(n, nan), b(n, nan);
  const FftPremultiplier<Real> none{nullptr, nullptr};
  fft_execute<Real>(x.data(), out.data(), n, fft_plan<Real>(n, inverse), inverse,
                    inverse ? Real(1) / Real(n) : Real(1), a.data(), b.data(), &none);
  return out;
}

template <class Real>
void check_same_bits() {
  for (int n : kSlicedLengths) {
    const auto x = testing::to_precision<Real>(testing::random_row(n, 5u + n));
    for (bool inverse : {false, true}) {
      const auto one = row_bits(x, inverse, 1);
      for (int threads : {2, 3, 4, 8}) {
        const auto many = row_bits(x, inverse, threads);
        EXPECT_EQ(std::memcmp(one.data(), many.data(), sizeof(one[0]) * one.size()), 0)
            << "n=" << n << " inverse=" << inverse << " threads=" << threads;
      }
    }
  }
}

TEST(StepSlices, SameBitsOnAnyThreadCount) {
  check_same_bits<double>();
  check_same_bits<float>();
}

// Rows from 256 KiB split, and from 128 KiB those with at most three factors of 2; on
// processors with 1 MiB of L2 per core every row from 128 KiB.
TEST(StepSlices, SplitBytesFollowTheLevel2Size) {
  constexpr std::int64_t kKiB = 1024;
  struct Case {
    int n;
    std::int64_t level2, bytes;
  };
  const Case cases[] = {
      {8192, 512 * kKiB, 256 * kKiB},
      {16384, 256 * kKiB, 256 * kKiB},
      {15000, 512 * kKiB, 128 * kKiB},
      {9000, 0, 128 * kKiB},
      {8192, 0, 256 * kKiB},
      {8192, 2048 * kKiB, 256 * kKiB},
      {8192, 1024 * kKiB, 128 * kKiB},
      {16384, 1024 * kKiB, 128 * kKiB},
      {15000, 1024 * kKiB, 128 * kKiB},
      {16384, 1280 * kKiB, 256 * kKiB},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(planned_row_split_bytes(c.n, c.level2), c.bytes)
        << "n=" << c.n << " level2=" << c.level2;
  }
}

// A plan built under a cache's lock runs its transforms on its own thread: the pool may be busy
// with another caller's tasks that wait for that lock, and waiting for the pool there would
// never end. Here one caller holds the pool with a task that finishes only after another
// thread has built a Bluestein plan whose inner row (2^18 points, 4 MiB) would otherwise split.
TEST(StepSlices, PlanBuiltUnderACacheLockDoesNotWaitForThePool) {
  testing::ThreadSettingGuard threads(2);
  std::atomic<bool> pool_busy{false}, built{false};
  std::thread holder([&] {
    parallel_for_index(2, [&](int i) {
      if (i == 0) return;
      pool_busy = true;
      while (!built) std::this_thread::yield();
    });
  });
  while (!pool_busy) std::this_thread::yield();
  auto build = std::async(std::launch::async, [&] {
    const auto* plan = bluestein_plan<double>(100003, false);
    built = true;
    return plan->m;
  });
  if (build.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    std::fprintf(stderr, "the plan build waited for the busy pool\n");
    std::abort();
  }
  EXPECT_GE(build.get(), 2 * 100003 - 1);
  holder.join();
}

}  // namespace
}  // namespace wispen
