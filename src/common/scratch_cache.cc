#include "common/scratch_cache.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>

#include "common/os/fork_hooks.h"

namespace wispen {
namespace {

constexpr std::align_val_t kAlign{ScratchCache::kAlignment};

void* system_alloc(std::size_t size) {
  return ::operator new(size, kAlign);
}
void system_free(void* p) noexcept {
  ::operator delete(p, kAlign);
}

// Published by compare-and-swap, like the worker pool, so a forked child never waits on a
// creation that a vanished thread had started.
std::atomic<ScratchCache*> g_cache{nullptr};
std::atomic<bool> g_fork_hook_registered{false};

// A forked child may find the cache's mutex held by a thread that no longer exists, and its
// maps half-updated; it abandons the old cache (its blocks stay allocated) and starts afresh.
void forget_cache_in_child() {
  g_cache.store(nullptr, std::memory_order_relaxed);
}

ScratchCache& process_cache() {
  if (ScratchCache* cache = g_cache.load(std::memory_order_acquire)) return *cache;
  auto fresh = std::make_unique<ScratchCache>();
  if (!g_fork_hook_registered.exchange(true) &&
      !os::run_in_child_after_fork(&forget_cache_in_child)) {
    g_fork_hook_registered.store(false);
  }
  ScratchCache* expected = nullptr;
  if (g_cache.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) {
    return *fresh.release();  // never destroyed
  }
  return *expected;
}

}  // namespace

ScratchCache::~ScratchCache() {
  for (const auto& [size, p] : free_blocks) system_free(p);
}

void* ScratchCache::alloc(std::size_t bytes) {
  const std::size_t size = std::max(bytes, kAlignment);
  {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = free_blocks.lower_bound(size);
    if (it != free_blocks.end() && it->first - size <= size) {  // at most twice the request
      void* p = it->second;
      cached_bytes_ -= it->first;
      free_blocks.erase(it);
      live_blocks.find(p)->second.cached = false;  // every cached block is live
      return p;
    }
  }
  void* p = system_alloc(size);  // outside the lock; throws std::bad_alloc
  try {
    std::lock_guard<std::mutex> lock(mutex);
    live_blocks[p] = LiveBlock{size, false};
  } catch (...) {
    system_free(p);
    throw;
  }
  return p;
}

void ScratchCache::free(void* p) noexcept {
  if (p == nullptr) return;
  try {
    std::lock_guard<std::mutex> lock(mutex);
    const auto live = live_blocks.find(p);
    if (live == live_blocks.end()) {
      system_free(p);
      return;
    }
    if (live->second.cached) return;  // already given back
    try {
      free_blocks.emplace(live->second.size, p);
    } catch (...) {
      live_blocks.erase(live);
      system_free(p);
      return;
    }
    live->second.cached = true;
    cached_bytes_ += live->second.size;
    evict_over_limit();
  } catch (...) {
    // The lock could not be taken: the maps are out of reach, so the block goes straight back.
    // Its live entry (if any) stays and is replaced if the system reuses the address.
    system_free(p);
  }
}

void ScratchCache::evict_over_limit() noexcept {
  while (cached_bytes_ > kMaxCachedBytes && !free_blocks.empty()) {
    const auto smallest = free_blocks.begin();
    cached_bytes_ -= smallest->first;
    live_blocks.erase(smallest->second);
    system_free(smallest->second);
    free_blocks.erase(smallest);
  }
}

std::size_t ScratchCache::cached_bytes() const {
  std::lock_guard<std::mutex> lock(mutex);
  return cached_bytes_;
}

void* scratch_alloc(std::size_t bytes) {
  return process_cache().alloc(bytes);
}

void scratch_free(void* p) noexcept {
  // A free that finds no cache can only be of a block the cache did not hand out (or of one
  // from before a fork): release it directly.
  ScratchCache* cache = g_cache.load(std::memory_order_acquire);
  if (cache == nullptr) {
    if (p != nullptr) system_free(p);
    return;
  }
  cache->free(p);
}

}  // namespace wispen
