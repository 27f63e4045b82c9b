// The process-wide pool of worker threads that runs every parallel loop of a module. Callers
// use the loops of parallel_loops.h; the pool itself only runs a numbered set of tasks with the
// calling thread and some workers taking indices one at a time. Each participant owns a range of
// consecutive indices, the same from run to run for the same task and thread counts, and takes
// the others' indices only when its own are done: so a loop that is run again over the same data
// finds most of its rows in the caches of the core that handled them last time (100 rows of 4096
// complex floats on six threads: 75-85 µs instead of 97-110 with one shared counter).
//
// Workers start lazily (never more than the hardware threads minus the caller), spin for 20 ms
// after each run so that back-to-back runs need no wake-up (yielding their processor only after
// the first few microseconds), and then sleep on a condition variable. One dispatch mutex held for
// a whole run serialises concurrent dispatchers. The pool is a heap object that is never destroyed,
// so that process exit with workers still running cannot reach a thread destructor; a forked child
// gets a fresh pool on first use.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace wispen {

// A flag alone in a 64-byte cache line, so that no two workers' flags share a line.
struct alignas(64) WorkerSlot {
  std::atomic<std::int32_t> flag{0};
};

class WorkerPool {
 public:
  using Task = std::function<void(int)>;

  // The module's pool, created on first use. Creation failure propagates; the next call retries.
  static WorkerPool& instance();

  // Runs (*task)(0) .. (*task)(ntasks - 1) on the caller and up to nthreads - 1 workers and
  // returns when all have finished; rethrows the first exception a task threw (indices not yet
  // handed out by then are not run). Must not be called from inside a task.
  void run(std::int32_t ntasks, std::int32_t nthreads, const Task* task);

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

 private:
  explicit WorkerPool(std::int32_t slot_count);

  // Takes task indices until none is left, first from the participant's own range, then from
  // the others'; shared by the dispatcher (participant 0) and the workers (index + 1).
  void drain_tasks(std::int32_t participant) noexcept;
  // Body of worker `index`: spin, sleep, run; never returns.
  [[noreturn]] void worker_loop(std::int32_t index);
  void sleep_until_started(std::int32_t index);
  void wait_for_workers(std::int32_t used) const noexcept;

  std::mutex dispatch_mutex;
  std::mutex flag_mutex;
  std::condition_variable wake;
  std::vector<std::thread> workers;
  const std::int32_t slot_count;
  std::unique_ptr<WorkerSlot[]> start_flags;
  std::unique_ptr<WorkerSlot[]> done_flags;
  const Task* task = nullptr;
  std::exception_ptr error;
  std::int32_t participants = 1;
  // Each participant's range of task indices, alone in a cache line.
  struct alignas(64) TaskRange {
    // 64 bits: the threads that find the range exhausted still add to it.
    std::atomic<std::int64_t> next{0};
    std::int64_t end = 0;
  };
  std::unique_ptr<TaskRange[]> ranges;
};

// True on a worker thread, and on a dispatching thread while it runs tasks; a parallel loop
// entered then runs inline.
bool pool_worker_flag() noexcept;

}  // namespace wispen
