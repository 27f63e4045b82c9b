// Pinned pool. Allocation runs with the pool mutex released, so two threads may allocate at
// once; only the free list and the block table are guarded.
#include "cuda_like/backend/pinned_pool.h"

#include <algorithm>

#include "backend_calls.h"
#include "common/block_pool.h"
#include "cuda_like/backend/gpu_error.h"
#include "gpu_types.h"

namespace wispen {
namespace {

constexpr int kHostAllocLine = 57;  // the source line that the pool's error has always quoted
constexpr std::size_t kMinimumPinnedBlock = 256;

// One bucket: pinned blocks serve any device and stream.
using PinnedPool = BlockPool<void*, int>;

PinnedPool& pinned_pool() {
  static PinnedPool* pool = new PinnedPool();  // never destroyed: blocks outlive static exit
  return *pool;
}

void free_host(void* p) noexcept {
  try {
    (void)backend::host_free(p);  // a failing free is not reported
  } catch (...) {
  }
}

}  // namespace

PinnedBuffer& PinnedBuffer::operator=(PinnedBuffer&& other) noexcept {
  if (this != &other) {
    pinned_release(p);
    p = other.p;
    other.p = nullptr;
  }
  return *this;
}

void* pinned_acquire(std::size_t bytes) {
  return pinned_pool().acquire(
      0, 0, std::max(bytes, kMinimumPinnedBlock), backend::host_alloc,
      [](gpu_result_t r) { return r != 0; },
      [](gpu_result_t r) {
        WISPEN_CHECK_GPU_NAMED(backend::kPinnedPoolFile, kHostAllocLine, backend::kHostAllocName,
                               r);
      },
      free_host);
}

void pinned_release(void* p) noexcept {
  pinned_pool().release(p, 0, free_host);
}

void pinned_trim() noexcept {
  pinned_pool().free_cached(free_host);
}

}  // namespace wispen
