// Pinned pool. Allocation runs with the pool mutex released, so two threads may allocate at
// once; only the free list and the block table are guarded.
#include "cuda/pinned_pool.h"

#include <algorithm>

#include "common/block_pool.h"
#include "cuda/driver_api.h"
#include "cuda/gpu_error.h"
#include "cuda/gpu_types.h"

namespace wispen {
namespace {

constexpr const char* kPoolFile = "src/cuda/pinned_pool";
constexpr int kAllocLine = 57;
constexpr std::size_t kMinimumBlock = 256;

// One bucket: pinned blocks serve any device and stream.
using PinnedPool = BlockPool<void*, int>;

PinnedPool& pinned_pool() {
  static PinnedPool* pool = new PinnedPool();  // never destroyed: blocks outlive static exit
  return *pool;
}

void free_host(void* p) noexcept {
  try {
    (void)cuda_dl::api().MemFreeHost(p);  // a failing free is not reported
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
      0, 0, std::max(bytes, kMinimumBlock),
      [](void** p, std::size_t size) { return cuda_dl::api().MemHostAlloc(p, size, 0); },
      [](gpu_result_t r) { return r != 0; },
      [](gpu_result_t r) { WISPEN_CHECK_GPU_NAMED(kPoolFile, kAllocLine, "cuMemHostAlloc", r); },
      free_host);
}

void pinned_release(void* p) noexcept {
  pinned_pool().release(p, 0, free_host);
}

void pinned_trim() noexcept {
  pinned_pool().free_cached(free_host);
}

}  // namespace wispen
