// A small program that the tests start as a separate process, for behaviour that only a fresh
// process or the end of a process shows. It prints only where its mode asks it to.
//   loops            use the pool and the scratch cache from two threads, then return from main
//   exit-during-run  return from main while another thread is in the middle of a parallel run
//   block-bytes      print the block budget that WISPEN_BLOCK_KB selected
//   thread-setting   read the thread setting as a module does at load and print it
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/parallel_loops.h"
#include "common/scratch_cache.h"
#include "common/thread_settings.h"
#include "common/work_split.h"

namespace {

int use_pool() {
  wispen::thread_setting.store(4);
  std::atomic<long> sum{0};
  const auto work = [&] {
    for (int round = 0; round < 20; ++round) {
      wispen::parallel_for_index(200, [&](int i) { sum += i; });
      wispen::parallel_for_range(10000, 10, 4, [&](std::int64_t b, std::int64_t e) {
        void* p = wispen::scratch_alloc(static_cast<std::size_t>(e - b) * 8);
        wispen::scratch_free(p);
      });
    }
  };
  std::thread other(work);
  work();
  other.join();
  return sum.load() == 2L * 20 * (199 * 200 / 2) ? 0 : 1;
}

int exit_during_run() {
  wispen::thread_setting.store(4);
  // Static: the detached thread keeps setting it after this function has returned.
  static std::atomic<bool> started{false};
  // Detached: the process ends while this thread and the workers are still inside the run.
  std::thread([] {
    wispen::parallel_for_index(1 << 20, [](int) {
      started.store(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }).detach();
  while (!started.load()) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  if (std::strcmp(argv[1], "loops") == 0) return use_pool();
  if (std::strcmp(argv[1], "exit-during-run") == 0) return exit_during_run();
  if (std::strcmp(argv[1], "block-bytes") == 0) {
    std::printf("%lld\n", static_cast<long long>(wispen::block_bytes()));
    return 0;
  }
  if (std::strcmp(argv[1], "thread-setting") == 0) {
    wispen::read_thread_setting();
    std::printf("%d\n", wispen::thread_setting.load());
    return 0;
  }
  return 2;
}
