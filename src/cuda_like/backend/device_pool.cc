// Device pool. The block table records each block's size and the device it was allocated on,
// so a block given back while another device is current still returns to its own device's
// bucket (a block of device 0 lent to a launch on device 1 would fault). Allocation runs with the
// pool mutex released; only the bookkeeping and the out-of-memory flush hold it.
#include "cuda_like/backend/device_pool.h"

#include <algorithm>
#include <cstring>

#include "backend_calls.h"
#include "common/block_pool.h"
#include "cuda_like/backend/gpu_error.h"
#include "cuda_like/backend/pinned_pool.h"
#include "gpu_wrappers.h"

namespace wispen {
namespace {

// The source lines that the pool's errors have always quoted.
constexpr int kDeviceAllocLine = 69;
constexpr int kUploadLine = 122;
constexpr std::size_t kMinimumDeviceBlock = 256;

using DevicePool = BlockPool<devptr_t, stream_t>;

DevicePool& device_pool() {
  static DevicePool* pool = new DevicePool();  // never destroyed: blocks outlive static exit
  return *pool;
}

int current_device() noexcept {
  try {
    int dev = -1;
    if (backend::current_device(&dev) != 0) return -1;
    return dev;
  } catch (...) {
    return -1;
  }
}

void free_device(devptr_t p) noexcept {
  try {
    (void)backend::device_free(p);  // a failing free is not reported
  } catch (...) {
  }
}

template <std::size_t Width>
DeviceBuffer upload(const void* data, std::size_t count) {
  const std::size_t bytes = count * Width;
  DeviceBuffer b{device_acquire(bytes, nullptr), nullptr};
  PinnedBuffer s{pinned_acquire(bytes)};
  if (bytes != 0) std::memcpy(s.p, data, bytes);
  check_gpu_result(memcpyHtoD(b.p, s.p, bytes), backend::kDevicePoolFile, kUploadLine,
                   backend::kUploadCopyText, nullptr);
  return b;
}

}  // namespace

DeviceBuffer& DeviceBuffer::operator=(DeviceBuffer&& other) noexcept {
  if (this != &other) {
    device_release(p, stream);
    p = other.p;
    stream = other.stream;
    other.p = 0;
  }
  return *this;
}

devptr_t device_acquire(std::size_t bytes, stream_t stream) {
  return device_pool().acquire(
      current_device(), stream, std::max(bytes, kMinimumDeviceBlock), backend::device_alloc,
      [](gpu_result_t r) { return r == backend::kOutOfMemory; },
      [](gpu_result_t r) {
        WISPEN_CHECK_GPU_NAMED(backend::kDevicePoolFile, kDeviceAllocLine,
                               backend::kDeviceAllocName, r);
      },
      free_device);
}

void device_release(devptr_t p, stream_t stream) noexcept {
  device_pool().release(p, stream, free_device);
}

void device_free_cached(stream_t stream) noexcept {
  device_pool().free_cached(free_device, stream);
}

void device_trim() noexcept {
  device_pool().free_cached(free_device);
}

DeviceBuffer upload_to_device_4(const void* data, std::size_t count) {
  return upload<4>(data, count);
}
DeviceBuffer upload_to_device_8(const void* data, std::size_t count) {
  return upload<8>(data, count);
}
DeviceBuffer upload_to_device_16(const void* data, std::size_t count) {
  return upload<16>(data, count);
}

}  // namespace wispen
