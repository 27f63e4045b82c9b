/*
 * Checks the index loop, the range loop and the capped range loop for coverage, order, thread use
 * and exceptions. The index loop takes its thread count from the setting held by a guard, while
 * the range loop is given its count as an argument. Bodies that may run on several threads record
 * through atomics, under a mutex, or into a slot that belongs to one index. Plain unguarded
 * variables appear where the run is inline, no call is expected, or a single index writes. Results
 * are read after the loop call returns, so the tests also rely on that call waiting for its tasks.
 */
#include "common/parallel_loops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/worker_pool.h"
#include "thread_setting_guard.h"

namespace wispen {
namespace {

using testing::ThreadSettingGuard;

// The pairs include more threads than indices (64 against 1) and counts that no thread number
// divides evenly. A skipped index leaves 0 in its slot and a repeated one leaves 2, so comparing
// with 1 catches both.
TEST(ParallelForIndex, RunsEveryIndexExactlyOnce) {
  for (const std::int32_t threads : {1, 2, 4, 8, 64}) {
    ThreadSettingGuard setting(threads);
    for (const std::int32_t n : {1, 2, 3, 7, 100, 5000}) {
      std::vector<std::atomic<int>> hits(static_cast<std::size_t>(n));
      parallel_for_index(n, [&](int i) { hits[static_cast<std::size_t>(i)].fetch_add(1); });
      for (std::int32_t i = 0; i < n; ++i) {
        ASSERT_EQ(hits[static_cast<std::size_t>(i)].load(), 1)
            << "index " << i << " of " << n << " with " << threads << " threads";
      }
    }
  }
}

TEST(ParallelForIndex, EmptyAndNegativeCountsCallNothing) {
  ThreadSettingGuard setting(4);
  for (const std::int32_t n : {0, -1, INT32_MIN}) {
    // A plain int is enough because the body must not run at all.
    int calls = 0;
    parallel_for_index(n, [&](int) { ++calls; });
    EXPECT_EQ(calls, 0) << n;
    parallel_for_index(n, IndexTask());  // an empty function is never called either
  }
}

// Runs a loop and records, per call, the index and the thread that ran it.
std::vector<std::pair<int, std::thread::id>> record_index_loop(std::int32_t n) {
  // The mutex protects the vector while tasks append from several threads. Entries therefore stand
  // in the order the lock was taken, which equals index order only when the loop ran inline;
  // callers that compare positions depend on that.
  std::mutex mutex;
  std::vector<std::pair<int, std::thread::id>> calls;
  parallel_for_index(n, [&](int i) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.emplace_back(i, std::this_thread::get_id());
  });
  return calls;
}

TEST(ParallelForIndex, RunsInlineInOrderWithOneThreadOrOneIndex) {
  // One case is inline because the setting is 1, the other because a single index gives a second
  // thread nothing to do even at setting 8.
  const std::pair<std::int32_t, std::int32_t> cases[] = {{1, 50}, {8, 1}};  // (setting, n)
  for (const auto& [threads, n] : cases) {
    ThreadSettingGuard setting(threads);
    const auto calls = record_index_loop(n);
    ASSERT_EQ(calls.size(), static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i) {
      EXPECT_EQ(calls[static_cast<std::size_t>(i)].first, i);
      EXPECT_EQ(calls[static_cast<std::size_t>(i)].second, std::this_thread::get_id());
    }
  }
}

TEST(ParallelForIndex, NestedLoopsRunInlineOnTheTaskThread) {
  ThreadSettingGuard setting(4);
  constexpr int kOuter = 16, kInner = 32;
  std::vector<std::vector<std::pair<int, std::thread::id>>> inner(kOuter);
  std::vector<std::thread::id> outer_thread(kOuter);
  // Each outer index writes only its own slot of the two vectors, so no lock is needed.
  parallel_for_index(kOuter, [&](int o) {
    outer_thread[static_cast<std::size_t>(o)] = std::this_thread::get_id();
    inner[static_cast<std::size_t>(o)] = record_index_loop(kInner);
    // This vector has no lock: the nested range loop must make one call for the whole of 0 to 1000
    // on this same thread, although 8 threads are requested.
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    parallel_for_range(1000, 1, 8,
                       [&](std::int64_t b, std::int64_t e) { ranges.emplace_back(b, e); });
    EXPECT_EQ(ranges, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 1000}}));
  });
  for (int o = 0; o < kOuter; ++o) {
    const auto& calls = inner[static_cast<std::size_t>(o)];
    ASSERT_EQ(calls.size(), static_cast<std::size_t>(kInner));
    for (int i = 0; i < kInner; ++i) {
      EXPECT_EQ(calls[static_cast<std::size_t>(i)].first, i);
      EXPECT_EQ(calls[static_cast<std::size_t>(i)].second,
                outer_thread[static_cast<std::size_t>(o)]);
    }
  }
  // The pool is usable again after the nested run.
  EXPECT_EQ(record_index_loop(100).size(), 100u);
}

TEST(ParallelForIndex, RethrowsTheTaskExceptionAndStopsHandingOutIndices) {
  ThreadSettingGuard setting(4);
  std::atomic<int> ran{0};
  try {
    parallel_for_index(100, [&](int i) {
      if (i == 3) throw std::runtime_error("task 3");
      // The sleep keeps the other threads busy with early indices while index 3 throws, so many
      // indices are still waiting when the run is stopped.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ran.fetch_add(1);
    });
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "task 3");
  }
  // 99 would mean that every index except the throwing one had run.
  EXPECT_LT(ran.load(), 99);                     // later indices were not handed out
  EXPECT_EQ(record_index_loop(10).size(), 10u);  // and the next run is clean
}

TEST(ParallelForIndex, OnlyTheFirstExceptionIsRethrown) {
  ThreadSettingGuard setting(2);
  try {
    parallel_for_index(2, [](int i) {
      // Index 0 throws at once and index 1 about 100 ms later, which fixes which exception is
      // first. If one thread had to take both, index 1 would not be reached and the result would
      // be the same.
      if (i == 1) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      throw std::runtime_error("task " + std::to_string(i));
    });
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "task 0");
  }
}

TEST(ParallelForIndex, InlineExceptionLeavesAtOnce) {
  ThreadSettingGuard setting(1);
  std::vector<int> ran;
  EXPECT_THROW(parallel_for_index(10,
                                  [&](int i) {
                                    ran.push_back(i);
                                    if (i == 3) throw std::logic_error("stop");
                                  }),
               std::logic_error);
  // Index 3 is recorded before it throws, so it is the last entry, and 4 to 9 never start.
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
}

// Each thread starts on a range of indices of its own; the rest of a busy thread's range is
// run by the others. Here index 0 (the dispatcher's first) waits until every other index has
// run, which only the other threads can do.
TEST(ParallelForIndex, TheIndicesOfABusyThreadAreTakenByTheOthers) {
  // Without a second thread, index 0 would wait for work that nobody else can do until its
  // deadline passed.
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one hardware thread: no workers";
  ThreadSettingGuard setting(4);
  constexpr int kTasks = 100;
  std::atomic<int> others{0};
  bool all_ran = false;
  parallel_for_index(kTasks, [&](int i) {
    if (i != 0) {
      others.fetch_add(1);
      return;
    }
    // The deadline turns a loop that does not share out the remaining indices into a failed
    // expectation instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (others.load() < kTasks - 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    all_ran = others.load() == kTasks - 1;
  });
  EXPECT_TRUE(all_ran);
}

// Unlike the empty counts above, 8 indices really need the function, so the error must reach the
// caller both inline and through the pool.
TEST(ParallelForIndex, EmptyFunctionThrowsBadFunctionCall) {
  for (const std::int32_t threads : {1, 4}) {
    ThreadSettingGuard setting(threads);
    EXPECT_THROW(parallel_for_index(8, IndexTask()), std::bad_function_call) << threads;
  }
}

TEST(ParallelForIndex, ConcurrentDispatchersDoNotInterleave) {
  ThreadSettingGuard setting(4);
  constexpr int kRuns = 20, kTasks = 64;
  // A shared tick counter serves as the clock. Each fetch_add returns a different value, so starts
  // and ends have a strict order without equal times.
  std::atomic<std::int64_t> clock{0};
  struct Interval {
    // The starting values give way to the first task's ticks through min and max.
    std::int64_t first_start = INT64_MAX, last_end = 0;
  };
  std::vector<Interval> intervals(2 * kRuns);
  std::mutex mutex;
  const auto dispatcher = [&](int which) {
    for (int r = 0; r < kRuns; ++r) {
      // Each dispatcher has its own block of 20 slots: run 3 of dispatcher 1 uses slot 1 * 20 + 3
      // = 23.
      Interval& iv = intervals[static_cast<std::size_t>(which * kRuns + r)];
      std::atomic<int> done{0};
      parallel_for_index(kTasks, [&](int) {
        const std::int64_t start = clock.fetch_add(1);
        // Yielding between the two ticks gives a task of the other dispatcher a chance to slip in,
        // which would show as overlapping intervals.
        std::this_thread::yield();
        const std::int64_t end = clock.fetch_add(1);
        done.fetch_add(1);
        std::lock_guard<std::mutex> lock(mutex);
        iv.first_start = std::min(iv.first_start, start);
        iv.last_end = std::max(iv.last_end, end);
      });
      EXPECT_EQ(done.load(), kTasks);
    }
  };
  std::thread a(dispatcher, 0), b(dispatcher, 1);
  a.join();
  b.join();
  std::sort(intervals.begin(), intervals.end(),
            [](const Interval& x, const Interval& y) { return x.first_start < y.first_start; });
  // After sorting by first start, comparing neighbours is enough: if each run ends before the next
  // begins, no two runs overlap.
  for (std::size_t i = 1; i < intervals.size(); ++i) {
    EXPECT_LT(intervals[i - 1].last_end, intervals[i].first_start) << "runs overlap";
  }
}

using Range = std::pair<std::int64_t, std::int64_t>;

std::vector<Range> record_ranges(std::int64_t n, std::int64_t grain, std::int32_t threads) {
  std::mutex mutex;
  std::vector<Range> ranges;
  parallel_for_range(n, grain, threads, [&](std::int64_t b, std::int64_t e) {
    std::lock_guard<std::mutex> lock(mutex);
    ranges.emplace_back(b, e);
  });
  // Tasks finish in any order, so sorting is needed before comparing with a fixed list.
  std::sort(ranges.begin(), ranges.end());
  return ranges;
}

std::vector<Range> even_ranges(std::int64_t n, std::int64_t size) {
  std::vector<Range> ranges;
  // The last range is cut at n: for n = 33 and size 2 it is 32 to 33, the 17th range.
  for (std::int64_t b = 0; b < n; b += size) ranges.emplace_back(b, std::min(b + size, n));
  return ranges;
}

TEST(ParallelForRange, ChunksTheRange) {
  struct Case {
    std::int64_t n, grain;
    std::int32_t threads;
    std::vector<Range> expected;
  };
  // Up to 16 tasks are made per thread, but no more than there are chunks, and the task size comes
  // from dividing n by the tasks rather than from the grain. With n = 1000 and grain 600 there are
  // 2 chunks, hence 2 tasks of 500.
  const Case cases[] = {
      {1000, 10, 8, even_ranges(1000, 10)},    // 100 chunks: 100 tasks of 10
      {33, 1, 2, even_ranges(33, 2)},          // 32 tasks of 2; tasks 17..31 empty
      {1000, 1, 4, even_ranges(1000, 16)},     // 64 tasks of ceil(1000/64) = 16
      {1000, 0, 4, even_ranges(1000, 16)},     // grain below 1: one chunk per item
      {5, 1, 64, even_ranges(5, 1)},           // threads capped by chunks
      {1000, 600, 8, even_ranges(1000, 500)},  // 2 chunks, 2 tasks
      {1000, 1000, 8, {{0, 1000}}},            // one chunk: inline
      {1000, 10, 1, {{0, 1000}}},              // one thread: inline
      {1000, 10, 0, {{0, 1000}}},
      {1, 1, 8, {{0, 1}}},
      {0, 1, 8, {}},
      {-5, 1, 8, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(record_ranges(c.n, c.grain, c.threads), c.expected)
        << "n=" << c.n << " grain=" << c.grain << " threads=" << c.threads;
  }
}

TEST(ParallelForRange, HugeCountsDoNotOverflow) {
  // 2^62 items in grains of 2^50 with many threads: 4096 chunks, 4096 tasks of 2^50.
  constexpr std::int64_t n = std::int64_t{1} << 62;
  const auto ranges = record_ranges(n, std::int64_t{1} << 50, 1 << 20);
  ASSERT_EQ(ranges.size(), 4096u);
  EXPECT_EQ(ranges.front(), Range(0, std::int64_t{1} << 50));
  EXPECT_EQ(ranges.back().second, n);
  for (std::size_t i = 1; i < ranges.size(); ++i) EXPECT_EQ(ranges[i - 1].second, ranges[i].first);
  // INT64_MAX items in 65536 tasks: the last task's begin + size passes INT64_MAX.
  std::atomic<std::int64_t> covered{0};
  std::atomic<int> calls{0};
  // 4096 threads give 65536 tasks of 2^47 items. The last begins at 2^63 - 2^47, so its end has to
  // be limited to n without first forming 2^63.
  parallel_for_range(INT64_MAX, 1, 4096, [&](std::int64_t b, std::int64_t e) {
    ASSERT_LT(b, e);
    covered.fetch_add(e - b);
    calls.fetch_add(1);
  });
  EXPECT_EQ(covered.load(), INT64_MAX);
  EXPECT_EQ(calls.load(), 65536);
}

TEST(ParallelForRange, RethrowsAndRejectsEmptyFunctions) {
  EXPECT_THROW(parallel_for_range(100, 1, 4, RangeTask()), std::bad_function_call);
  // One thread takes the inline path, which must reject the empty function as well.
  EXPECT_THROW(parallel_for_range(100, 1, 1, RangeTask()), std::bad_function_call);
  EXPECT_THROW(parallel_for_range(100, 1, 4,
                                  [](std::int64_t b, std::int64_t) {
                                    if (b == 0) throw std::out_of_range("first chunk");
                                  }),
               std::out_of_range);
}

TEST(ParallelForRangeCapped, ThreadCount) {
  struct Case {
    std::int32_t setting, requested, cap, expected;
  };
  // A positive setting wins outright, even above the cap (40 with cap 8 stays 40). With setting 0,
  // the request is limited to the cap, and a request of 0 or less means the cap itself.
  const Case cases[] = {
      {6, 32, 8, 6}, {0, 32, 8, 8}, {0, 4, 8, 4}, {0, 0, 8, 8}, {0, -3, 8, 8}, {40, 2, 8, 40},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(capped_thread_count(c.setting, c.requested, c.cap), c.expected)
        << c.setting << " " << c.requested << " " << c.cap;
  }
  EXPECT_EQ(capped_loop_cap(0, 16, 8), 8);     // not hybrid: the automatic count
  EXPECT_EQ(capped_loop_cap(16, 32, 16), 32);  // hybrid: all hardware threads
  // A hardware count of 0 still yields one thread.
  EXPECT_EQ(capped_loop_cap(4, 0, 4), 1);
}

TEST(ParallelForRangeCapped, CoversTheRange) {
  ThreadSettingGuard setting(3);
  std::vector<std::atomic<int>> hits(500);
  parallel_for_range_capped(500, 32, [&](std::int64_t b, std::int64_t e) {
    // Ranges are half open, so an item shared by two neighbouring ranges would be counted twice.
    for (std::int64_t i = b; i < e; ++i) hits[static_cast<std::size_t>(i)].fetch_add(1);
  });
  for (const auto& h : hits) ASSERT_EQ(h.load(), 1);
}

}  // namespace
}  // namespace wispen
