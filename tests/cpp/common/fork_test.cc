// A forked child (Python's multiprocessing forks on Linux) must be able to run parallel loops
// and use the scratch cache even when the parent was in the middle of a run on another thread
// at the moment of the fork. These tests also use fresh children to observe when the pool
// starts threads, since a child begins without any pool.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "child_process.h"
#include "common/os/cpu_topology.h"
#include "common/parallel_loops.h"
#include "common/scratch_cache.h"
#include "common/thread_settings.h"
#include "thread_setting_guard.h"

namespace wispen {
namespace {

using testing::run_in_forked_child;

// Threads of this process, from /proc/self/task.
int thread_count() {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

// Runs a loop of n indices and checks that each ran once; true on success.
bool every_index_once(std::int32_t n) {
  std::vector<std::atomic<int>> hits(static_cast<std::size_t>(n));
  parallel_for_index(n, [&](int i) { hits[static_cast<std::size_t>(i)].fetch_add(1); });
  for (const auto& h : hits) {
    if (h.load() != 1) return false;
  }
  return true;
}

// The work a child does after the fork: loops of both kinds and scratch blocks.
int child_work() {
  if (!every_index_once(1000)) return 10;
  std::atomic<std::int64_t> covered{0};
  parallel_for_range(100000, 1, 4, [&](std::int64_t b, std::int64_t e) { covered += e - b; });
  if (covered.load() != 100000) return 11;
  void* p = scratch_alloc(1 << 16);
  scratch_free(p);
  if (scratch_alloc(1 << 16) != p) return 12;
  scratch_free(p);
  return 0;
}

TEST(Fork, ChildOfABusyParentRunsLoops) {
  testing::ThreadSettingGuard setting(4);
  std::atomic<bool> stop{false};
  std::atomic<int> tasks_started{0};
  // One thread dispatches loops of slow tasks, another takes and returns scratch blocks, so that
  // the fork lands while the pool's and the cache's mutexes are held by other threads.
  std::thread dispatcher([&] {
    while (!stop.load()) {
      parallel_for_index(64, [&](int) {
        tasks_started.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      });
    }
  });
  // The address sanitizer's allocator does not guard itself against fork: a child forked while
  // another thread is inside it (taking a block, or starting or ending a thread) hangs in the
  // sanitizer. Under it the parent's threads are left to settle first and nothing allocates.
#if defined(WISPEN_ADDRESS_SANITIZER)
  constexpr bool kAllocateDuringFork = false;
#else
  constexpr bool kAllocateDuringFork = true;
#endif
  std::thread scratch_user([&] {
    while (kAllocateDuringFork && !stop.load()) scratch_free(scratch_alloc(4096));
  });
  if (!kAllocateDuringFork) scratch_user.join();
  // Two full runs: every worker has started and run tasks.
  while (tasks_started.load() < 128) std::this_thread::yield();
  for (int round = 0; round < 8; ++round) {
    EXPECT_EQ(run_in_forked_child(child_work, 30), 0) << "round " << round;
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  stop.store(true);
  dispatcher.join();
  if (scratch_user.joinable()) scratch_user.join();
  EXPECT_EQ(child_work(), 0);  // the parent's pool still works
}

TEST(Fork, PoolStartsThreadsOnlyWhenWorkNeedsThem) {
  const int rc = run_in_forked_child([] {
    const int before = thread_count();
    thread_setting.store(8);
    parallel_for_index(0, [](int) {});
    parallel_for_index(-3, [](int) {});
    parallel_for_index(1, [](int) {});
    parallel_for_range(0, 1, 8, [](std::int64_t, std::int64_t) {});
    parallel_for_range(100, 100, 8, [](std::int64_t, std::int64_t) {});
    parallel_for_range(100, 1, 1, [](std::int64_t, std::int64_t) {});
    thread_setting.store(1);
    parallel_for_index(100, [](int) {});
    if (thread_count() != before) return 20;
    // T = 8: up to 7 workers, never more than the hardware threads minus the caller.
    thread_setting.store(8);
    if (!every_index_once(100)) return 21;
    const int hardware = static_cast<int>(os::hardware_thread_count());
    const int expected_workers = std::min(7, std::max(hardware, 1) - 1);
    if (thread_count() != before + expected_workers) return 22;
    if (!every_index_once(100)) return 23;  // workers are reused, not added
    if (thread_count() != before + expected_workers) return 24;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// Restricts the child to the first `cpus` processors it may use; false if it has fewer.
bool pin_to_first_cpus(std::size_t cpus) {
  const auto allowed = os::allowed_cpus();
  if (!allowed || allowed->size() < cpus) return false;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (std::size_t i = 0; i < cpus; ++i) CPU_SET((*allowed)[i], &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

TEST(Fork, OneHardwareThreadRunsEverythingOnTheCaller) {
  const int rc = run_in_forked_child([] {
    if (!pin_to_first_cpus(1)) return 30;
    thread_setting.store(4);
    const int before = thread_count();
    std::vector<std::thread::id> ran_on(100);
    parallel_for_index(
        100, [&](int i) { ran_on[static_cast<std::size_t>(i)] = std::this_thread::get_id(); });
    for (const auto& id : ran_on) {
      if (id != std::this_thread::get_id()) return 31;
    }
    return thread_count() == before ? 0 : 32;
  });
  EXPECT_EQ(rc, 0);
}

TEST(Fork, SettingAboveTheHardwareThreadsUsesOnlyThem) {
  if (!os::allowed_cpus() || os::allowed_cpus()->size() < 2) GTEST_SKIP() << "needs 2 processors";
  const int rc = run_in_forked_child([] {
    if (!pin_to_first_cpus(2)) return 40;
    thread_setting.store(8);
    const int before = thread_count();
    if (!every_index_once(1000)) return 41;
    return thread_count() == before + 1 ? 0 : 42;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace wispen
