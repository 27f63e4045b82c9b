// The process-wide caches of the FFT engine (plans, twiddle tables, real-FFT twiddles) share
// one shape: a hash map from key to a shared immutable value, one mutex per cache, and in every
// thread a last-hit ring that answers a repeated request without locking. A missing value is
// built under the cache's mutex, so concurrent first requests build it once and every
// requester gets the same address.
//
// Together the caches hold at most a byte budget (1 GiB unless set otherwise): when an insert
// goes over it, the least recently used entries of all caches are dropped from their maps,
// first those that nobody holds, then (only if the budget still is exceeded) held ones. A
// dropped value is freed when its last holder lets go, never while it is held. Holders are:
//
// - the ring of the thread that asked: the values of the last kPinsPerThread keys a thread got
//   from one cache stay valid on that thread, so a caller may use the pointers of one call's
//   lookups (up to that many per cache) until the call ends;
// - a TablePins list filled by a PinCapture scope, for per-thread memos that keep pointers
//   from one call to the next.
//
// A lookup that hits the thread's ring takes no lock; it only marks the entry as recently used.
// Caches are heap singletons that are never destroyed, so values stay valid for threads still
// running while the process exits.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace wispen {

// The byte budget of all table caches together, and what they hold now (the sum of the sizes
// of the entries in their maps; values dropped from a map while still held are not counted).
std::size_t table_cache_budget();
std::size_t table_cache_bytes();
// Sets the budget and evicts down to it at once. For tests and tools; 1 GiB by default.
void set_table_cache_budget(std::size_t bytes);

// Values kept alive for a per-thread memo; see PinCapture.
using TablePins = std::vector<std::shared_ptr<const void>>;

// While a capture is alive, every table-cache lookup made by this thread adds the value it
// returns to `pins` (nested captures: the innermost one). A memo that keeps pointers across
// calls builds its tables inside a capture and keeps the pins with them.
namespace table_cache_detail {

// Advanced by every locked lookup; entries remember the value of their last use.
inline std::atomic<std::uint64_t> clock{0};

// The capture of the calling thread, or null.
inline thread_local TablePins* capture_target = nullptr;

// Lookups in progress on this thread (a plan build may look up other caches); eviction waits
// until the outermost lookup has released its lock, so that no cache mutex is ever held while
// another cache is locked for eviction.
inline thread_local int lookup_depth = 0;

}  // namespace table_cache_detail

class PinCapture {
 public:
  explicit PinCapture(TablePins& pins) : previous_(table_cache_detail::capture_target) {
    table_cache_detail::capture_target = &pins;
  }
  ~PinCapture() { table_cache_detail::capture_target = previous_; }
  PinCapture(const PinCapture&) = delete;
  PinCapture& operator=(const PinCapture&) = delete;

 private:
  TablePins* previous_;
};

// How many of the last keys asked for one cache each thread holds.
inline constexpr int kPinsPerThread = 4;

namespace table_cache_detail {

// What the budget keeper asks of each cache.
class Evictable {
 public:
  // The entry the cache would give up first: the least recently used one that nobody holds,
  // or, when `held_too`, the least recently used one of all. False when there is none.
  virtual bool eviction_candidate(bool held_too, std::uint64_t* last_use) = 0;
  // Drops that entry if it still is the candidate with that last use; its bytes, else 0.
  virtual std::size_t evict_candidate(bool held_too, std::uint64_t last_use) = 0;

 protected:
  ~Evictable() = default;
};

void register_cache(Evictable* cache);
void add_bytes(std::size_t bytes);
// Evicts across all caches until they hold no more than the budget.
void evict_to_budget();
bool over_budget();

// One value and its recency; shared by the map and its holders.
template <class Value>
struct Node {
  std::unique_ptr<const Value> value;
  std::atomic<std::uint64_t> last_use{0};
};

template <class Value>
inline void touch(Node<Value>& node) {
  const std::uint64_t now = clock.load(std::memory_order_relaxed);
  if (node.last_use.load(std::memory_order_relaxed) != now) {
    node.last_use.store(now, std::memory_order_relaxed);
  }
}

template <class Value>
inline void capture(const std::shared_ptr<Node<Value>>& node) {
  if (TablePins* pins = capture_target) {
    pins->push_back(std::shared_ptr<const void>(node, node->value.get()));
  }
}

struct DepthGuard {
  DepthGuard() { ++lookup_depth; }
  ~DepthGuard() { --lookup_depth; }
};

}  // namespace table_cache_detail

// Whether this thread is inside a cache lookup, where a missing entry is built under the
// cache's lock. Work done there must not wait for the worker pool: the pool may be running
// another caller's tasks that wait for that same lock.
inline bool inside_table_lookup() {
  return table_cache_detail::lookup_depth > 0;
}

// The sum of the allocated bytes of some vectors; caches size their values with it.
template <class... Vectors>
std::size_t vector_bytes(const Vectors&... vectors) {
  return (std::size_t{0} + ... + (vectors.capacity() * sizeof(typename Vectors::value_type)));
}

// One cache of immutable values keyed by Key. Instances must be process-lifetime objects.
template <class Key, class Value>
class TableCache final : public table_cache_detail::Evictable {
 public:
  using Node = table_cache_detail::Node<Value>;

  // bytes(value) is what an entry counts against the budget.
  explicit TableCache(std::size_t (*bytes)(const Value&)) : bytes_(bytes) {
    table_cache_detail::register_cache(this);
  }

  // The cached value of key, built with build() (returning std::unique_ptr<Value>) when absent.
  // If build throws, nothing is inserted and a later request builds again.
  template <class Build>
  std::shared_ptr<Node> get(Key key, Build&& build) {
    std::shared_ptr<Node> node;
    {
      table_cache_detail::DepthGuard depth;
      std::lock_guard<std::mutex> lock(mutex_);
      const std::uint64_t now =
          table_cache_detail::clock.fetch_add(1, std::memory_order_relaxed) + 1;
      auto found = map_.find(key);
      if (found != map_.end()) {
        node = found->second.node;
      } else {
        node = std::make_shared<Node>();
        node->value = build();
        // The node and the map entry count too, so that no entry is free.
        const std::size_t size = bytes_(*node->value) + sizeof(Value) + sizeof(Node) + 64;
        map_.emplace(key, Entry{node, size});
        table_cache_detail::add_bytes(size);
      }
      node->last_use.store(now, std::memory_order_relaxed);
    }
    if (table_cache_detail::lookup_depth == 0 && table_cache_detail::over_budget()) {
      table_cache_detail::evict_to_budget();
    }
    return node;
  }

  bool eviction_candidate(bool held_too, std::uint64_t* last_use) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = candidate(held_too);
    if (it == map_.end()) return false;
    *last_use = it->second.node->last_use.load(std::memory_order_relaxed);
    return true;
  }

  std::size_t evict_candidate(bool held_too, std::uint64_t last_use) override {
    std::shared_ptr<Node> dropped;  // released after the lock
    std::size_t size = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = candidate(held_too);
      if (it == map_.end() ||
          it->second.node->last_use.load(std::memory_order_relaxed) != last_use) {
        return 0;
      }
      dropped = std::move(it->second.node);
      size = it->second.bytes;
      map_.erase(it);
    }
    return size;
  }

 private:
  struct Entry {
    std::shared_ptr<Node> node;
    std::size_t bytes = 0;
  };
  using Map = std::unordered_map<Key, Entry>;

  // Only the map holds a node whose count is 1; a holder's copy can only be made from the map
  // (under the mutex) or from another holder, so the count cannot rise behind our back.
  typename Map::iterator candidate(bool held_too) {
    auto best = map_.end();
    std::uint64_t best_use = 0;
    for (auto it = map_.begin(); it != map_.end(); ++it) {
      if (!held_too && it->second.node.use_count() > 1) continue;
      const std::uint64_t use = it->second.node->last_use.load(std::memory_order_relaxed);
      if (best == map_.end() || use < best_use) best = it, best_use = use;
    }
    return best;
  }

  std::size_t (*bytes_)(const Value&);
  std::mutex mutex_;
  Map map_;
};

// A thread's ring of the values it last got from one cache, most recent first.
template <class Key, class Value>
struct LastHit {
  struct Pin {
    Key key{};
    const Value* value = nullptr;
    std::shared_ptr<table_cache_detail::Node<Value>> node;
  };
  Pin pins[kPinsPerThread];
};

// Lookup through a thread's ring, falling back to the locked cache.
template <class Key, class Value, class Build>
const Value* cached_lookup(TableCache<Key, Value>& cache, LastHit<Key, Value>& ring, Key key,
                           Build&& build) {
  auto& pins = ring.pins;
  if (pins[0].value != nullptr && pins[0].key == key) [[likely]] {
    table_cache_detail::touch(*pins[0].node);
    if (table_cache_detail::capture_target != nullptr) table_cache_detail::capture(pins[0].node);
    return pins[0].value;
  }
  int at = 1;
  while (at < kPinsPerThread && !(pins[at].value != nullptr && pins[at].key == key)) ++at;
  typename LastHit<Key, Value>::Pin found;
  if (at < kPinsPerThread) {
    found = std::move(pins[at]);
    table_cache_detail::touch(*found.node);
  } else {
    found.node = cache.get(key, std::forward<Build>(build));
    found.key = key;
    found.value = found.node->value.get();
    at = kPinsPerThread - 1;  // the oldest pin is let go
  }
  for (int i = at; i > 0; --i) pins[i] = std::move(pins[i - 1]);
  pins[0] = std::move(found);
  table_cache_detail::capture(pins[0].node);
  return pins[0].value;
}

}  // namespace wispen
