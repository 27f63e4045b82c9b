// Runs one thread block: every GPU thread is a fiber on the calling OS thread, scheduled
// cooperatively. A fiber runs until it reaches __syncthreads or a warp operation that cannot
// complete yet, then the next ready fiber runs. The block is done when every fiber has returned;
// when no fiber can run but some have not returned, the block would hang on a GPU, and the
// runner reports a deadlock naming what the threads wait for.
#ifndef WISPEN_TESTS_TOOLS_KERNEL_EXEC_BLOCK_RUNNER_H
#define WISPEN_TESTS_TOOLS_KERNEL_EXEC_BLOCK_RUNNER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bank_conflicts.h"
#include "fiber.h"
#include "outcome.h"
#include "shim/wkx_abi.h"
#include "warp_exchange.h"

namespace wispen::kernel_exec {

using ThreadEntry = void (*)(wkx_thread_state*, void**);

struct Dim3 {
  std::uint32_t x = 1, y = 1, z = 1;
  std::uint64_t count() const { return std::uint64_t{x} * y * z; }
};

struct AddressRange {
  std::uintptr_t begin = 0, end = 0;
  bool holds(std::uintptr_t a) const { return a >= begin && a < end; }
};

// Where the blocks of a counted launch add their counts.
struct CountingSink {
  std::vector<AddressRange> params;  // per parameter; empty: not counted
  // Per parameter, one flag per byte of its extent: set (relaxed; any order serves) by every
  // access that touches the byte, summed once the launch is over.
  std::vector<std::unique_ptr<std::atomic<std::uint8_t>[]>> touched;
  std::mutex mutex;  // guards `totals`
  LaunchCounts totals;
};

// One block of a launch.
struct BlockJob {
  ThreadEntry entry = nullptr;
  void** args = nullptr;
  const char* kernel_name = "";
  Dim3 block_idx, block_dim, grid_dim;
  std::size_t dynamic_shared_bytes = 0;  // the launch's
  CountingSink* counting = nullptr;      // counted launches only
  AddressRange static_shared;            // counted launches: the module's on this OS thread
};

// The entry points that kernel modules call (one table for the process).
const wkx_runtime* runtime_table();

// Whether the calling OS thread is running a block now (async-signal-safe).
bool block_running_on_this_thread();

class BlockRunner {
 public:
  // The runner of the calling OS thread; its dynamic shared buffer holds `shared_window` bytes.
  static BlockRunner& of_this_thread(std::size_t shared_window);

  BlockRunner(const BlockRunner&) = delete;
  BlockRunner& operator=(const BlockRunner&) = delete;

  Outcome run(const BlockJob& job);

  // Runtime entry points, called through runtime_table() on the fiber of `self`.
  void barrier(wkx_thread_state* self);
  std::uint64_t warp_exchange(wkx_thread_state* self, const WarpRequest& request);
  [[noreturn]] void trap(wkx_thread_state* self, const std::string& what);
  // A memory access of a counting build's kernel code.
  void access(wkx_thread_state* self, const void* address, unsigned bytes, bool write,
              const void* site);

 private:
  enum class Wait : std::uint8_t { ready, barrier, warp, exited };
  struct Fiber {
    wkx_thread_state state;  // first member: the module hands back its address
    BlockRunner* runner;
    FiberContext context;
    Wait wait;
    bool started;
    unsigned lane, warp;
    std::uint32_t epoch, shared_seq;  // synchronisations and shared accesses so far
    std::uint64_t result;
  };
  struct Warp {
    unsigned lanes;    // lanes that exist in this block
    unsigned arrived;  // lanes waiting in a warp operation
    WarpRequest requests[32];
    std::uint64_t results[32];
  };

  explicit BlockRunner(std::size_t shared_window);
  static void fiber_main(void* fiber);
  void prepare(const BlockJob& job);
  void make_ready(unsigned index);
  void suspend(Fiber* f, bool ends = false);
  [[noreturn]] void fail(Fiber* f, Status status, std::string message);
  std::string where(const Fiber* f) const;
  std::string deadlock_report() const;

  std::unique_ptr<unsigned char[]> shared_;
  std::size_t shared_window_;
  wkx_block_state block_{};
  BlockJob job_;
  std::vector<Fiber> fibers_;
  std::vector<Warp> warps_;
  StackArena stacks_;
  std::vector<unsigned> ready_;  // ring of fiber indices
  std::size_t ready_head_ = 0, ready_count_ = 0;
  FiberContext native_;
  unsigned live_ = 0, at_barrier_ = 0;
  Outcome failure_;
  // Counts of a counted block.
  std::uint64_t barriers_ = 0;
  std::vector<ByteCounts> param_counts_;
  ByteCounts shared_bytes_;
  std::vector<SharedAccess> shared_log_;
  void add_counts();
};

}  // namespace wispen::kernel_exec

#endif
