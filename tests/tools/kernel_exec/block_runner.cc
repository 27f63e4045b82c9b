// Cooperative scheduling of one thread block (see block_runner.h). Fibers switch directly to the
// next ready fiber; control returns to the OS thread's own stack only when the block has ended,
// failed, or cannot go on.
#include "block_runner.h"

#include <cstdio>
#include <cstring>
#include <utility>

namespace wispen::kernel_exec {
namespace {

#if defined(WISPEN_ADDRESS_SANITIZER)
// Runs the threads of a block as fibers that hand control to one another. run() resets the
// per-block state with prepare(), enters the first fiber and gets control back when a fiber
// suspends with the ready ring empty or when fail() leaves early. Kernel code comes back in
// through the runtime table, whose functions forward to the runner in t_running, so that pointer
// must be set while fibers run. barrier() and warp_exchange() park a fiber until the last arrival
// queues it again. A counted block gathers its sums in the runner, and add_counts() merges them
// under a lock.
constexpr std::size_t kStackBytes = 256 * 1024;
#else
constexpr std::size_t kStackBytes = 128 * 1024;
#endif

thread_local BlockRunner* t_running = nullptr;  // runner of the block this OS thread runs now

std::string text(const wkx_index3& v) {
  // Three 10-digit values, two commas, the parentheses and the terminator take 35 bytes, so
  // nothing is cut off.
  char buf[48];
  std::snprintf(buf, sizeof buf, "(%u,%u,%u)", v.x, v.y, v.z);
  return buf;
}

std::string hex(unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

void rt_barrier(wkx_thread_state* self) {
  t_running->barrier(self);
}

unsigned long long rt_warp_exchange(wkx_thread_state* self, int kind, unsigned mask,
                                    unsigned long long value, int arg, int width) {
  return t_running->warp_exchange(self, WarpRequest{kind, mask, value, arg, width});
}

void rt_trap(wkx_thread_state* self, const char* what) {
  t_running->trap(self, what);
}

void rt_access(wkx_thread_state* self, const void* address, unsigned bytes, int is_write,
               const void* site) {
  // Module code that runs outside a block (binding the runtime table) is not a kernel's.
  if (t_running) t_running->access(self, address, bytes, is_write != 0, site);
}

void rt_move_bytes(void* to, const void* from, unsigned long long bytes) {
  std::memmove(to, from, bytes);
}

void rt_fill_bytes(void* to, int value, unsigned long long bytes) {
  std::memset(to, value, bytes);
}

// Filled by position: the order must match the members of wkx_runtime.
const wkx_runtime kRuntime = {WKX_ABI_VERSION, &rt_barrier,    &rt_warp_exchange, &rt_trap,
                              &rt_access,      &rt_move_bytes, &rt_fill_bytes};

}  // namespace

const wkx_runtime* runtime_table() {
  return &kRuntime;
}

bool block_running_on_this_thread() {
  return t_running != nullptr;
}

// Keeps one runner per OS thread so that its buffers serve block after block. A request for a
// larger window replaces the runner, which ends the life of any reference returned earlier; a
// smaller request gets the existing, larger one.
BlockRunner& BlockRunner::of_this_thread(std::size_t shared_window) {
  thread_local std::unique_ptr<BlockRunner> runner;
  if (!runner || runner->shared_window_ < shared_window)
    runner.reset(new BlockRunner(shared_window));
  return *runner;
}

BlockRunner::BlockRunner(std::size_t shared_window)
    : shared_(new unsigned char[shared_window + 256]), shared_window_(shared_window) {}

void BlockRunner::prepare(const BlockJob& job) {
  job_ = job;
  const auto n = static_cast<unsigned>(job.block_dim.count());
  // Rounds up to a multiple of 256, for example 0x1010 to 0x1100. The constructor allocates 256
  // spare bytes, so the full window still fits behind the rounded start.
  auto* dynamic = reinterpret_cast<unsigned char*>(
      (reinterpret_cast<std::uintptr_t>(shared_.get()) + 255) & ~std::uintptr_t{255});
  block_.block_idx = {job.block_idx.x, job.block_idx.y, job.block_idx.z};
  block_.block_dim = {job.block_dim.x, job.block_dim.y, job.block_dim.z};
  block_.grid_dim = {job.grid_dim.x, job.grid_dim.y, job.grid_dim.z};
  block_.dynamic_shared = dynamic;
  block_.dynamic_shared_window = shared_window_;
  stacks_.reserve(n, kStackBytes);
  fibers_.resize(n);
  const unsigned bx = job.block_dim.x, bxy = job.block_dim.x * job.block_dim.y;
  for (unsigned i = 0; i < n; ++i) {
    Fiber& f = fibers_[i];
    // x runs fastest, then y, then z: in a (4,2,2) block, i = 13 gives (1,1,1).
    f.state.thread_idx = {i % bx, (i / bx) % job.block_dim.y, i / bxy};
    f.state.block = &block_;
    f.runner = this;
    f.wait = Wait::ready;
    f.started = false;
    // Warps are runs of 32 consecutive indices: i = 70 is lane 6 of warp 2. warp_exchange()
    // inverts this as warp * 32 + lane.
    f.lane = i % 32;
    f.warp = i / 32;
    f.epoch = 0;
    f.shared_seq = 0;
    f.result = 0;
  }
  warps_.assign((n + 31) / 32, Warp{});
  for (std::size_t w = 0; w < warps_.size(); ++w) {
    const unsigned lanes = n - static_cast<unsigned>(w) * 32;
    // The last warp may be partial: 40 threads leave 8 lanes in warp 1, so its mask is 0xff. A
    // full warp needs its own case because shifting a 32-bit value by 32 is undefined.
    warps_[w].lanes = lanes >= 32 ? 0xffffffffu : (1u << lanes) - 1;
  }
  // One slot per fiber is enough, since a fiber is queued at most once at a time.
  ready_.resize(n);
  for (unsigned i = 0; i < n; ++i) ready_[i] = i;
  ready_head_ = 0;
  ready_count_ = n;
  live_ = n;
  at_barrier_ = 0;
  failure_ = Outcome::success();
  barriers_ = 0;
  param_counts_.assign(job.counting ? job.counting->params.size() : 0, ByteCounts{});
  shared_bytes_ = ByteCounts{};
  shared_log_.clear();
}

// Expects at least one thread in the block, because the first index is taken from the ring
// unconditionally. Returns the failure, a deadlock report or success; counts are merged only on
// success, so a failed block adds nothing to the totals.
Outcome BlockRunner::run(const BlockJob& job) {
  prepare(job);
  t_running = this;
  const unsigned first = ready_[ready_head_];
  ready_head_ = (ready_head_ + 1) % ready_.size();
  --ready_count_;
  Fiber& f = fibers_[first];
  prepare_fiber(&f.context, stacks_.stack(first), &BlockRunner::fiber_main, &f);
  f.started = true;
  switch_fiber(&native_, &f.context);
  t_running = nullptr;
  // Fibers that started but did not return are abandoned where they stopped, and their stacks are
  // given up here. Those that never started have put nothing on theirs.
  if (!failure_.ok() || live_ != 0)
    for (unsigned i = 0; i < fibers_.size(); ++i)
      if (fibers_[i].started && fibers_[i].wait != Wait::exited) forget_stack(stacks_.stack(i));
  // Tested before live_, because a failed block also leaves live fibers behind and would otherwise
  // be reported as a deadlock.
  if (!failure_.ok()) return std::move(failure_);
  if (live_ != 0) return Outcome::failure(Status::deadlock, deadlock_report());
  if (job_.counting) add_counts();
  return Outcome::success();
}

void BlockRunner::add_counts() {
  SharedCounts shared;
  shared.bytes = shared_bytes_;
  // Done before taking the lock, so that blocks on other OS threads do not wait for this one's
  // tally.
  tally_bank_conflicts(shared_log_, &shared);
  std::lock_guard<std::mutex> lock(job_.counting->mutex);
  LaunchCounts& t = job_.counting->totals;
  for (std::size_t i = 0; i < param_counts_.size(); ++i) {
    t.params[i].read += param_counts_[i].read;
    t.params[i].written += param_counts_[i].written;
  }
  t.shared.bytes.read += shared.bytes.read;
  t.shared.bytes.written += shared.bytes.written;
  t.shared.warp_accesses += shared.warp_accesses;
  t.shared.wavefronts += shared.wavefronts;
  t.shared.conflicts += shared.conflicts;
  // The worst access is a maximum over the blocks, as is max_block_barriers below; the other
  // members are sums.
  t.shared.max_ways = std::max(t.shared.max_ways, shared.max_ways);
  ++t.blocks;
  t.barriers += barriers_;
  t.max_block_barriers = std::max(t.max_block_barriers, barriers_);
}

void BlockRunner::access(wkx_thread_state* self, const void* address, unsigned bytes, bool write,
                         const void* site) {
  auto* f = reinterpret_cast<Fiber*>(self);
  const auto a = reinterpret_cast<std::uintptr_t>(address);
  // Spans the whole window rather than the launch's share, so that an access beyond the share is
  // still recognised as shared memory and can be refused. With a share of 1024 bytes, 8 bytes at
  // offset 1020 end at 1028 and trap.
  const AddressRange dynamic{
      reinterpret_cast<std::uintptr_t>(block_.dynamic_shared),
      reinterpret_cast<std::uintptr_t>(block_.dynamic_shared) + shared_window_};
  std::uint64_t offset = 0;
  if (dynamic.holds(a)) {
    offset = a - dynamic.begin;
    if (offset + bytes > job_.dynamic_shared_bytes)
      fail(f, Status::trap,
           where(f) + ": shared-memory " + (write ? "write" : "read") + " of " +
               std::to_string(bytes) + " bytes at offset " + std::to_string(offset) +
               " is past the launch's " + std::to_string(job_.dynamic_shared_bytes) +
               " bytes of dynamic shared memory");
  } else if (job_.counting && job_.static_shared.holds(a)) {
    offset = a - job_.static_shared.begin;
  } else {
    if (!job_.counting) return;
    const auto& params = job_.counting->params;
    for (std::size_t i = 0; i < params.size(); ++i)
      if (params[i].holds(a)) {
        (write ? param_counts_[i].written : param_counts_[i].read) += bytes;
        std::atomic<std::uint8_t>* flags = job_.counting->touched[i].get();
        // Clipped to the extent, because `flags` has one entry per byte of it and an access may
        // begin inside and run over the end.
        const std::uintptr_t end = std::min<std::uintptr_t>(a + bytes, params[i].end);
        for (std::uintptr_t b = a - params[i].begin; b < end - params[i].begin; ++b)
          flags[b].store(1, std::memory_order_relaxed);
        return;
      }
    return;  // the thread's stack or the executor's own records
  }
  if (!job_.counting) return;
  (write ? shared_bytes_.written : shared_bytes_.read) += bytes;
  // The epoch keeps accesses on either side of a synchronisation apart, and shared_seq preserves
  // each lane's own order, which the log alone would interleave with other fibers.
  shared_log_.push_back(SharedAccess{f->warp, f->epoch, reinterpret_cast<std::uintptr_t>(site),
                                     f->lane, f->shared_seq++, offset, bytes});
}

void BlockRunner::fiber_main(void* p) {
  auto* f = static_cast<Fiber*>(p);
  BlockRunner* r = f->runner;
  begin_fiber(&r->native_);
  r->job_.entry(&f->state, r->job_.args);
  // The state and live_ must be settled before suspend(), as this fiber never runs again and run()
  // judges the block by them.
  f->wait = Wait::exited;
  --r->live_;
  r->suspend(f, true);
  __builtin_trap();  // an ended fiber is never resumed
}

// Appends at the tail, wrapping round: with 4 slots, head 3 and count 2, the index goes into slot
// 1.
void BlockRunner::make_ready(unsigned index) {
  fibers_[index].wait = Wait::ready;
  ready_[(ready_head_ + ready_count_) % ready_.size()] = index;
  ++ready_count_;
}

// Gives up the OS thread to the oldest ready fiber. Unless it ends, the caller must already have
// recorded what it waits for, since nothing but a matching make_ready() brings it back.
void BlockRunner::suspend(Fiber* f, bool ends) {
  // With no fiber ready, control goes to run(), which tells a finished block from a deadlock by
  // live_.
  FiberContext* target = &native_;
  if (ready_count_ > 0) {
    const unsigned index = ready_[ready_head_];
    ready_head_ = (ready_head_ + 1) % ready_.size();
    --ready_count_;
    Fiber& next = fibers_[index];
    // A fiber gets its context on its first turn, so one that is never reached is never set up.
    if (!next.started) {
      prepare_fiber(&next.context, stacks_.stack(index), &BlockRunner::fiber_main, &next);
      next.started = true;
    }
    target = &next.context;
  }
  switch_fiber(&f->context, target, ends);
}

// Leaves the block for good from any depth of kernel code: run() continues on its own stack and
// the remaining fibers are not resumed.
void BlockRunner::fail(Fiber* f, Status status, std::string message) {
  failure_ = Outcome::failure(status, std::move(message));
  switch_fiber(&f->context, &native_, true);
  __builtin_trap();
}

void BlockRunner::barrier(wkx_thread_state* self) {
  auto* f = reinterpret_cast<Fiber*>(self);
  // Raised on arrival, so accesses after the barrier belong to a new epoch whether or not this
  // thread has to wait.
  ++f->epoch;
  // Compared with all threads of the block, not just the live ones: if one has returned, the count
  // stays short and the waiting threads end in a deadlock report. The last arrival does not
  // suspend; in a block of one thread every barrier passes at once.
  if (++at_barrier_ == fibers_.size()) {
    at_barrier_ = 0;
    ++barriers_;
    // The last arrival is still marked ready, so this test keeps it from being queued while it
    // runs.
    for (unsigned i = 0; i < fibers_.size(); ++i)
      if (fibers_[i].wait == Wait::barrier) make_ready(i);
    return;
  }
  f->wait = Wait::barrier;
  suspend(f);
}

std::uint64_t BlockRunner::warp_exchange(wkx_thread_state* self, const WarpRequest& request) {
  auto* f = reinterpret_cast<Fiber*>(self);
  ++f->epoch;
  Warp& w = warps_[f->warp];
  const unsigned lane = f->lane, bit = 1u << lane;
  if (!(request.mask & bit))
    fail(f, Status::trap,
         where(f) + ": warp operation with mask " + hex(request.mask) +
             ", which leaves out the calling lane");
  w.requests[lane] = request;
  w.arrived |= bit;
  // Lanes the warp does not have are dropped: a full mask in a warp of 8 lanes waits for 0xff
  // only.
  const unsigned group = request.mask & w.lanes;
  if ((w.arrived & group) != group) {
    f->wait = Wait::warp;
    suspend(f);
    // The last lane to arrive filled this slot before making the fiber ready.
    return w.results[lane];
  }
  for (unsigned l = 0; l < 32; ++l) {
    if (!(group >> l & 1)) continue;
    const WarpRequest& other = w.requests[l];
    // Lanes that meet must agree on who takes part. If lane 0 waits with mask 0x5 and lane 1
    // arrives with 0x3, both bits of 0x3 are present but the masks differ, so the launch traps.
    if (other.mask != request.mask)
      fail(f, Status::trap,
           where(f) + ": warp operation with mask " + hex(request.mask) + " meets lane " +
               std::to_string(l) + " waiting with mask " + hex(other.mask));
    if (!warp_kinds_compatible(other.kind, request.kind))
      fail(f, Status::trap,
           where(f) + ": lanes of warp " + std::to_string(f->warp) +
               " meet in different warp operations");
  }
  complete_warp_exchange(group, w.requests, w.results);
  // Clears this group alone: lanes of the same warp waiting under a disjoint mask stay parked.
  w.arrived &= ~group;
  for (unsigned l = 0; l < 32; ++l)
    if ((group >> l & 1) && l != lane) make_ready(f->warp * 32 + l);
  return w.results[lane];
}

void BlockRunner::trap(wkx_thread_state* self, const std::string& what) {
  auto* f = reinterpret_cast<Fiber*>(self);
  fail(f, Status::trap, where(f) + ": " + what);
}

std::string BlockRunner::where(const Fiber* f) const {
  return std::string("kernel ") + job_.kernel_name + ", block " + text(block_.block_idx) +
         ", thread " + text(f->state.thread_idx);
}

// Reads the wait states as the fibers left them, so it must run before the next prepare().
std::string BlockRunner::deadlock_report() const {
  unsigned barrier = 0, warp = 0, exited = 0;
  const Fiber* first_exited = nullptr;
  const Fiber* first_warp = nullptr;
  for (const Fiber& f : fibers_) {
    if (f.wait == Wait::barrier) ++barrier;
    if (f.wait == Wait::warp && ++warp == 1) first_warp = &f;
    if (f.wait == Wait::exited && ++exited == 1) first_exited = &f;
  }
  std::string r = std::string("kernel ") + job_.kernel_name + ", block " + text(block_.block_idx) +
                  ": deadlock: of " + std::to_string(fibers_.size()) + " threads, " +
                  std::to_string(barrier) + " wait at __syncthreads, " + std::to_string(warp) +
                  " wait in a warp operation, " + std::to_string(exited) + " have returned";
  if (first_exited && barrier > 0)
    r += "; __syncthreads is never reached by thread " + text(first_exited->state.thread_idx) +
         " and the others that returned";
  if (first_warp) {
    const Warp& w = warps_[first_warp->warp];
    // The lanes asked for that exist but have not come: mask 0xffffffff, lanes 0xff and arrived
    // 0x0f give 0xf0.
    const unsigned missing = w.requests[first_warp->lane].mask & w.lanes & ~w.arrived;
    r += "; thread " + text(first_warp->state.thread_idx) + " waits for lanes " + hex(missing) +
         " of warp " + std::to_string(first_warp->warp);
  }
  return r;
}

}  // namespace wispen::kernel_exec
