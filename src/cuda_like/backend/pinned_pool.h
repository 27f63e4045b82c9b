// The pinned pool: page-locked host blocks lent to staged copies and to the result arrays of
// staged operations, and taken back when those are done, so a repeated call reuses its staging
// memory instead of asking the driver (or runtime) again. Blocks are cached by size; a cached
// block is freed only by `pinned_trim` (or when an allocation fails, which trims and retries
// once). Written once for both backends.
#pragma once

#include <cstddef>

namespace wispen {

// A page-locked block of at least max(bytes, 256) bytes, reused from the cache when a block no
// more than twice that size is cached. Throws the checked-call error of the backend's pinned pool
// (line 57, "r [<allocator>]", with the file and allocator names of backend_calls.h) when the
// backend refuses even after a trim.
void* pinned_acquire(std::size_t bytes);

// Gives a block back to the cache; a pointer the pool did not lend is freed at once, null is
// ignored. Never throws.
void pinned_release(void* p) noexcept;

// Frees every cached block; blocks lent out stay known and are cached when given back.
void pinned_trim() noexcept;

// Owner of one pinned block; gives it back when destroyed.
class PinnedBuffer {
 public:
  PinnedBuffer() = default;
  explicit PinnedBuffer(void* block) : p(block) {}
  PinnedBuffer(PinnedBuffer&& other) noexcept : p(other.p) { other.p = nullptr; }
  PinnedBuffer& operator=(PinnedBuffer&& other) noexcept;
  PinnedBuffer(const PinnedBuffer&) = delete;
  PinnedBuffer& operator=(const PinnedBuffer&) = delete;
  ~PinnedBuffer() { pinned_release(p); }

  void* p = nullptr;
};

}  // namespace wispen
