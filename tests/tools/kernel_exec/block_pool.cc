// Worker threads for the blocks of a launch (see block_pool.h).
#include "block_pool.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace wispen::kernel_exec {
namespace {

// launch_mutex_ is held for a whole launch and keeps launches apart; mutex_ guards the job fields
// and is taken only briefly, always after launch_mutex_ when both are needed.
class Pool {
 public:
  explicit Pool(unsigned helpers) {
    for (unsigned i = 0; i < helpers; ++i) threads_.emplace_back([this] { work(); });
  }
  ~Pool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // The caller takes blocks too, so three blocks need at most two helpers, and zero or one need
  // none. The body must not start another launch: launch_mutex_ is not recursive.
  Outcome run(std::uint64_t count, const std::function<Outcome(std::uint64_t)>& body) {
    std::lock_guard<std::mutex> launch(launch_mutex_);
    const auto helpers =
        static_cast<unsigned>(std::min<std::uint64_t>(threads_.size(), count > 0 ? count - 1 : 0));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      body_ = &body;
      count_ = count;
      next_.store(0);
      failed_.store(false);
      failure_ = Outcome::success();
      wanted_ = helpers;
      busy_ = helpers;
      ++generation_;
    }
    if (helpers > 0) wake_.notify_all();
    drain();
    std::unique_lock<std::mutex> lock(mutex_);
    // A helper that has not woken yet still counts as busy, so body stays valid until the last one
    // has left drain.
    done_.wait(lock, [this] { return busy_ == 0; });
    body_ = nullptr;
    return std::move(failure_);
  }

 private:
  // Reads body_ and count_ without the lock: they were set under mutex_ before any helper joined
  // and do not change until busy_ reaches zero.
  void drain() {
    for (;;) {
      if (failed_.load(std::memory_order_relaxed)) return;
      const std::uint64_t i = next_.fetch_add(1);
      if (i >= count_) return;
      Outcome o = (*body_)(i);
      if (!o.ok()) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Keeps the failure recorded first, not the one with the lowest index.
        if (!failed_.exchange(true)) failure_ = std::move(o);
      }
    }
  }

  void work() {
    std::uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // The generation check stops a worker from joining the same launch twice; wanted_ limits
        // how many join.
        wake_.wait(lock, [&] { return stop_ || (generation_ != seen && wanted_ > 0); });
        if (stop_) return;
        seen = generation_;
        --wanted_;
      }
      drain();
      std::lock_guard<std::mutex> lock(mutex_);
      if (--busy_ == 0) done_.notify_one();
    }
  }

  std::vector<std::thread> threads_;
  std::mutex launch_mutex_, mutex_;
  std::condition_variable wake_, done_;
  const std::function<Outcome(std::uint64_t)>* body_ = nullptr;
  std::uint64_t count_ = 0, generation_ = 0;
  unsigned wanted_ = 0, busy_ = 0;
  std::atomic<std::uint64_t> next_{0};
  std::atomic<bool> failed_{false};
  Outcome failure_;
  bool stop_ = false;
};

}  // namespace

unsigned block_thread_count() {
  if (const char* v = std::getenv("WISPEN_KERNEL_EXEC_THREADS")) {
    const long n = std::strtol(v, nullptr, 10);
    // Values such as 0, 300 or plain text fall through to the processor count.
    if (n > 0 && n <= 256) return static_cast<unsigned>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

Outcome run_blocks(std::uint64_t count, const std::function<Outcome(std::uint64_t)>& body) {
  // Built on the first call, so later changes to the variable have no effect. The count is at
  // least 1, so the subtraction cannot wrap.
  static Pool pool(block_thread_count() - 1);
  return pool.run(count, body);
}

}  // namespace wispen::kernel_exec
