// The process-wide caches of the FFT engine (plans, twiddle tables, real-FFT twiddles) share
// one shape: a hash map from key to an owned value whose address never changes, one mutex per
// cache, and in every thread a last-hit slot that answers a repeated request without locking.
// A missing value is built under the cache's mutex, so concurrent first requests build it once
// and every requester gets the same address. Caches are heap singletons that are never
// destroyed, so values stay valid for threads still running while the process exits.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>

namespace wispen {

// One cache of immutable values keyed by Key. Instances must be process-lifetime objects.
template <class Key, class Value>
class TableCache {
 public:
  // The cached value of key, built with build() (returning std::unique_ptr<Value>) when absent.
  // If build throws, nothing is inserted and a later request builds again.
  template <class Build>
  const Value* get(Key key, Build&& build) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = map_.find(key);
    if (found != map_.end()) return found->second.get();
    std::unique_ptr<Value> value = build();
    const Value* address = value.get();
    map_.emplace(key, std::move(value));
    return address;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<Key, std::unique_ptr<Value>> map_;
};

// Thread-local memory of the last key a thread asked one cache for.
template <class Key, class Value>
struct LastHit {
  Key key{};
  const Value* value = nullptr;
};

// Lookup through a thread's last-hit slot, falling back to the locked cache.
template <class Key, class Value, class Build>
const Value* cached_lookup(TableCache<Key, Value>& cache, LastHit<Key, Value>& slot, Key key,
                           Build&& build) {
  if (slot.value != nullptr && slot.key == key) return slot.value;
  const Value* value = cache.get(key, std::forward<Build>(build));
  slot.key = key;
  slot.value = value;
  return value;
}

}  // namespace wispen
