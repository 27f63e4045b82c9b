// The bookkeeping of the GPU backends' memory pools (device blocks by device and stream, pinned
// host blocks): which blocks exist, how large each is and where it was made, and which are cached
// for reuse. The pool owns no memory itself; the backend allocates and frees, and asks the pool
// first. A cached block is reused for a request of `size` bytes when it is at least that large and
// at most twice that size, and only under the same (device, stream) bucket it was given back to.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace wispen {

template <typename Block, typename Stream>
class BlockPool {
 public:
  // A cached block of at least `size` bytes for `device` and `stream`, taken out of the cache.
  std::optional<Block> take(int device, Stream stream, std::size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    FreeList& list = buckets_[BucketKey{device, stream}];
    auto it = list.lower_bound(size);
    if (it == list.end() || it->first - size > size) return std::nullopt;
    // The node is kept for the next release, so a steady reuse allocates nothing.
    typename FreeList::node_type node = list.extract(it);
    const Block p = node.mapped();
    try {
      spare_nodes_.push_back(std::move(node));
    } catch (...) {
    }
    return p;
  }

  // A cached block, or a new one from the backend: `allocate(&p, size)` returns its result code;
  // when `retry_after_flush(code)` says so, every cached block is freed and the allocation tried
  // once more; `check(code)` throws the backend's error for a failed code. The block is recorded
  // (or freed again when that fails).
  template <typename Allocate, typename Retry, typename Check, typename Free>
  Block acquire(int device, Stream stream, std::size_t size, const Allocate& allocate,
                const Retry& retry_after_flush, const Check& check, const Free& free_block) {
    if (std::optional<Block> cached = take(device, stream, size)) return *cached;
    Block p{};
    auto code = allocate(&p, size);
    if (retry_after_flush(code)) {
      free_cached(free_block);
      code = allocate(&p, size);
    }
    check(code);
    try {
      add(p, size, device);
    } catch (...) {
      free_block(p);
      throw;
    }
    return p;
  }

  // Caches `p` (see give_back), or frees it when the pool cannot.
  template <typename Free>
  void release(Block p, Stream stream, const Free& free_block) noexcept {
    if (p != Block{} && !give_back(p, stream)) free_block(p);
  }

  // Records a block the backend has just allocated. Throws std::bad_alloc (the caller then frees
  // the block).
  void add(Block p, std::size_t size, int device) {
    std::lock_guard<std::mutex> lock(mutex_);
    blocks_.emplace(p, BlockInfo{size, device});
  }

  // Caches `p` in the bucket of the device it was made on and `stream`. Returns false when the
  // pool does not know the block, or cannot cache it (it is forgotten then): the caller frees it.
  bool give_back(Block p, Stream stream) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    auto known = blocks_.find(p);
    if (known == blocks_.end()) return false;
    try {
      FreeList& list = buckets_[BucketKey{known->second.device, stream}];
      if (spare_nodes_.empty()) {
        list.emplace(known->second.size, p);
      } else {
        typename FreeList::node_type node = std::move(spare_nodes_.back());
        spare_nodes_.pop_back();
        node.key() = known->second.size;
        node.mapped() = p;
        list.insert(std::move(node));
      }
      return true;
    } catch (...) {
      blocks_.erase(known);
      return false;
    }
  }

  // Frees (through `free_block`) and forgets every cached block, or only those cached for `stream`.
  // Lent blocks stay known.
  template <typename Free>
  void free_cached(const Free& free_block, std::optional<Stream> only = std::nullopt) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [key, list] : buckets_) {
      if (only && key.second != *only) continue;
      for (const auto& [size, p] : list) {
        free_block(p);
        blocks_.erase(p);
      }
      list.clear();
    }
  }

 private:
  using BucketKey = std::pair<int, Stream>;  // device (-1 when unknown), stream
  using FreeList = std::multimap<std::size_t, Block>;
  struct BlockInfo {
    std::size_t size;
    int device;
  };

  std::mutex mutex_;
  std::map<BucketKey, FreeList> buckets_;
  std::unordered_map<Block, BlockInfo> blocks_;            // every block allocated and not freed
  std::vector<typename FreeList::node_type> spare_nodes_;  // free-list nodes for the next release
};

}  // namespace wispen
