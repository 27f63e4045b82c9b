// Pinned pool of the HIP backend. Allocation runs with the pool mutex released, so two threads may
// allocate at once; only the free list and the block table are guarded.
#include "rocm/pinned_pool.h"

#include <algorithm>

#include "common/block_pool.h"
#include "rocm/gpu_error.h"
#include "rocm/gpu_types.h"
#include "rocm/hip_api.h"

namespace wispen {
namespace {

constexpr const char* kPoolFile = "src/rocm/pinned_pool";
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
    (void)hip_dl::api().HostFree(p);  // a failing free is not reported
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
      [](void** p, std::size_t size) { return hip_dl::api().HostMalloc(p, size, 0); },
      [](gpu_result_t r) { return r != 0; },
      [](gpu_result_t r) { WISPEN_CHECK_GPU_NAMED(kPoolFile, kAllocLine, "hipHostMalloc", r); },
      free_host);
}

void pinned_release(void* p) noexcept {
  pinned_pool().release(p, 0, free_host);
}

void pinned_trim() noexcept {
  pinned_pool().free_cached(free_host);
}

}  // namespace wispen
