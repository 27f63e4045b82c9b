// The byte budget shared by the table caches and the eviction across them.
#include "engine/base/table_cache.h"

#include <algorithm>
#include <initializer_list>

#include "common/checks.h"

namespace wispen {
namespace table_cache_detail {
namespace {

constexpr std::size_t kDefaultBudget = std::size_t{1} << 30;
constexpr int kMaxCaches = 64;

std::atomic<std::size_t> budget{kDefaultBudget};
std::atomic<std::size_t> held{0};
std::atomic<Evictable*> caches[kMaxCaches];
std::atomic<int> cache_count{0};

// One eviction at a time; taken with no cache mutex held, before any of them.
std::mutex& eviction_mutex() {
  static std::mutex* mutex = new std::mutex;  // never destroyed, like the caches
  return *mutex;
}

}  // namespace

void register_cache(Evictable* cache) {
  const int slot = cache_count.fetch_add(1, std::memory_order_relaxed);
  check_invariant(slot < kMaxCaches, "more table caches than the budget keeper can track");
  caches[slot].store(cache, std::memory_order_release);
}

void add_bytes(std::size_t bytes) {
  held.fetch_add(bytes, std::memory_order_relaxed);
}

bool over_budget() {
  return held.load(std::memory_order_relaxed) > budget.load(std::memory_order_relaxed);
}

void evict_to_budget() {
  std::lock_guard<std::mutex> lock(eviction_mutex());
  // A candidate can change between the look and the eviction (another thread used it); give
  // up after a few such races rather than spin against busy threads.
  int raced = 0;
  while (over_budget() && raced < 64) {
    Evictable* best = nullptr;
    std::uint64_t best_use = 0;
    bool held_too = false;
    for (bool pass : {false, true}) {
      const int count = std::min(cache_count.load(std::memory_order_acquire), kMaxCaches);
      for (int i = 0; i < count; ++i) {
        Evictable* cache = caches[i].load(std::memory_order_acquire);
        std::uint64_t use = 0;
        if (cache == nullptr || !cache->eviction_candidate(pass, &use)) continue;
        if (best == nullptr || use < best_use) best = cache, best_use = use;
      }
      if (best != nullptr) {
        held_too = pass;
        break;
      }
    }
    if (best == nullptr) return;  // every map is empty
    const std::size_t freed = best->evict_candidate(held_too, best_use);
    if (freed == 0) {
      ++raced;
      continue;
    }
    held.fetch_sub(freed, std::memory_order_relaxed);
  }
}

}  // namespace table_cache_detail

std::size_t table_cache_budget() {
  return table_cache_detail::budget.load(std::memory_order_relaxed);
}

std::size_t table_cache_bytes() {
  return table_cache_detail::held.load(std::memory_order_relaxed);
}

void set_table_cache_budget(std::size_t bytes) {
  table_cache_detail::budget.store(bytes, std::memory_order_relaxed);
  if (table_cache_detail::over_budget()) table_cache_detail::evict_to_budget();
}

}  // namespace wispen
