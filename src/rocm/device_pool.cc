// Device pool of the HIP backend. The block table records each block's size and the device it was
// allocated on, so a block given back while another device is current still returns to its own
// device's bucket (a block of device 0 lent to a launch on device 1 would fault). Allocation runs
// with the pool mutex released; only the out-of-memory flush and its single retry hold it.
#include "rocm/device_pool.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rocm/gpu_error.h"
#include "rocm/hip_api.h"
#include "rocm/pinned_pool.h"

namespace wispen {
namespace {

constexpr const char* kPoolFile = "src/rocm/device_pool";
constexpr int kAllocLine = 69;
constexpr int kUploadLine = 122;
constexpr std::size_t kMinimumBlock = 256;

using BucketKey = std::pair<int, stream_t>;  // device (-1 when unknown), stream
using FreeList = std::multimap<std::size_t, devptr_t>;

struct BlockInfo {
  std::size_t size;
  int device;
};

struct DevicePool {
  std::mutex mutex;
  std::map<BucketKey, FreeList> buckets;
  std::unordered_map<devptr_t, BlockInfo> blocks;  // every block allocated and not freed
  std::vector<FreeList::node_type> spare_nodes;    // free-list nodes kept for the next release
};

DevicePool& device_pool() {
  static DevicePool* pool = new DevicePool();  // never destroyed: blocks outlive static exit
  return *pool;
}

int current_device() noexcept {
  try {
    hip_dl::device_t dev = -1;
    if (hip_dl::api().GetDevice(&dev) != 0) return -1;
    return dev;
  } catch (...) {
    return -1;
  }
}

void free_device(devptr_t p) noexcept {
  try {
    (void)hip_dl::api().Free(p);  // a failing free is not reported
  } catch (...) {
  }
}

// Frees every cached block; the pool mutex is held.
void free_cached(DevicePool& pool) noexcept {
  for (auto& [key, list] : pool.buckets) {
    for (const auto& [size, p] : list) {
      free_device(p);
      pool.blocks.erase(p);
    }
    list.clear();
  }
}

template <std::size_t Width>
DeviceBuffer upload(const void* data, std::size_t count) {
  const std::size_t bytes = count * Width;
  DeviceBuffer b{device_acquire(bytes, nullptr), nullptr};
  PinnedBuffer s{pinned_acquire(bytes)};
  if (bytes != 0) std::memcpy(s.p, data, bytes);
  WISPEN_CHECK_GPU(kPoolFile, kUploadLine, ::wispen::hip_dl::api().MemcpyHtoD(b.p, s.p, bytes));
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
  const std::size_t size = std::max(bytes, kMinimumBlock);
  const int device = current_device();
  DevicePool& pool = device_pool();
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    FreeList& list = pool.buckets[BucketKey{device, stream}];
    auto it = list.lower_bound(size);
    if (it != list.end() && it->first - size <= size) {
      // The node is kept for the next release, so a steady reuse allocates nothing.
      FreeList::node_type node = list.extract(it);
      const devptr_t p = node.mapped();
      try {
        pool.spare_nodes.push_back(std::move(node));
      } catch (...) {
      }
      return p;
    }
  }
  devptr_t p = 0;
  gpu_result_t r = hip_dl::api().Malloc(&p, size);
  if (r == hip_dl::hipErrorOutOfMemory) {
    std::lock_guard<std::mutex> lock(pool.mutex);
    free_cached(pool);
    r = hip_dl::api().Malloc(&p, size);
  }
  WISPEN_CHECK_GPU_NAMED(kPoolFile, kAllocLine, "hipMalloc", r);
  try {
    std::lock_guard<std::mutex> lock(pool.mutex);
    pool.blocks.emplace(p, BlockInfo{size, device});
  } catch (...) {
    free_device(p);
    throw;
  }
  return p;
}

void device_release(devptr_t p, stream_t stream) noexcept {
  if (p == 0) return;
  DevicePool& pool = device_pool();
  std::lock_guard<std::mutex> lock(pool.mutex);
  auto known = pool.blocks.find(p);
  if (known == pool.blocks.end()) {
    free_device(p);
    return;
  }
  try {
    FreeList& list = pool.buckets[BucketKey{known->second.device, stream}];
    if (pool.spare_nodes.empty()) {
      list.emplace(known->second.size, p);
    } else {
      FreeList::node_type node = std::move(pool.spare_nodes.back());
      pool.spare_nodes.pop_back();
      node.key() = known->second.size;
      node.mapped() = p;
      list.insert(std::move(node));
    }
  } catch (...) {
    pool.blocks.erase(known);
    free_device(p);
  }
}

void device_free_cached(stream_t stream) noexcept {
  DevicePool& pool = device_pool();
  std::lock_guard<std::mutex> lock(pool.mutex);
  for (auto& [key, list] : pool.buckets) {
    if (key.second != stream) continue;
    for (const auto& [size, p] : list) {
      free_device(p);
      pool.blocks.erase(p);
    }
    list.clear();
  }
}

void device_trim() noexcept {
  DevicePool& pool = device_pool();
  std::lock_guard<std::mutex> lock(pool.mutex);
  free_cached(pool);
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
