// A process-wide cache of 64-byte-aligned scratch blocks for operations whose temporaries are
// large and short-lived. A freed block is kept and handed out again to a later request that it
// serves without wasting more than half of it (best fit, at most twice the request); at most
// 1 GiB of free blocks stays cached, the smallest (and among equal sizes the oldest) evicted
// first, so the large blocks that are costly to get back are the last to go.
//
// Blocks come from ::operator new(size, std::align_val_t{64}); scratch_free also accepts, and
// releases directly, a block from that allocator that the cache did not hand out.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <unordered_map>

namespace wispen {

class ScratchCache {
 public:
  // Alignment and smallest size of every block.
  static constexpr std::size_t kAlignment = 64;
  // Most free bytes kept cached.
  static constexpr std::size_t kMaxCachedBytes = std::size_t{1} << 30;

  ScratchCache() = default;
  ScratchCache(const ScratchCache&) = delete;
  ScratchCache& operator=(const ScratchCache&) = delete;
  // Releases the cached blocks; blocks still in use stay valid and are released when freed.
  ~ScratchCache();

  // A block of at least max(bytes, 64) bytes, 64-byte aligned, with unspecified contents.
  // Throws std::bad_alloc when the system has no memory for a new block.
  void* alloc(std::size_t bytes);

  // Gives a block back (null is ignored). Freeing a block that is already cached does nothing,
  // so a block is never handed out twice. Never throws.
  void free(void* p) noexcept;

  // Sum of the sizes of the cached blocks.
  std::size_t cached_bytes() const;

 private:
  struct LiveBlock {
    std::size_t size = 0;
    bool cached = false;
  };

  void evict_over_limit() noexcept;

  mutable std::mutex mutex;
  // Equal sizes keep the order in which they were cached (multimap inserts after equal keys).
  std::multimap<std::size_t, void*> free_blocks;
  std::unordered_map<void*, LiveBlock> live_blocks;
  std::size_t cached_bytes_ = 0;
};

// Block from the module's process-wide cache; see ScratchCache::alloc.
void* scratch_alloc(std::size_t bytes);

// Gives a block back to the module's process-wide cache; see ScratchCache::free.
void scratch_free(void* p) noexcept;

}  // namespace wispen
