// Pinned pool of the HIP backend. Allocation runs with the pool mutex released, so two threads may
// allocate at once; only the free list and the block table are guarded.
#include "rocm/pinned_pool.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "rocm/gpu_error.h"
#include "rocm/gpu_types.h"
#include "rocm/hip_api.h"

namespace wispen {
namespace {

constexpr const char* kPoolFile = "src/rocm/pinned_pool";
constexpr int kAllocLine = 57;
constexpr std::size_t kMinimumBlock = 256;

struct PinnedPool {
  std::mutex mutex;
  std::multimap<std::size_t, void*> free_list;    // size -> block, oldest first among equals
  std::unordered_map<void*, std::size_t> blocks;  // every block allocated and not freed
  std::vector<std::multimap<std::size_t, void*>::node_type> spare_nodes;  // for the next release
};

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
  const std::size_t size = std::max(bytes, kMinimumBlock);
  PinnedPool& pool = pinned_pool();
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    auto it = pool.free_list.lower_bound(size);
    if (it != pool.free_list.end() && it->first - size <= size) {
      // The node is kept for the next release, so a steady reuse allocates nothing.
      auto node = pool.free_list.extract(it);
      void* p = node.mapped();
      try {
        pool.spare_nodes.push_back(std::move(node));
      } catch (...) {
      }
      return p;
    }
  }
  void* p = nullptr;
  gpu_result_t r = hip_dl::api().HostMalloc(&p, size, 0);
  if (r != 0) {
    pinned_trim();
    r = hip_dl::api().HostMalloc(&p, size, 0);
  }
  WISPEN_CHECK_GPU_NAMED(kPoolFile, kAllocLine, "hipHostMalloc", r);
  try {
    std::lock_guard<std::mutex> lock(pool.mutex);
    pool.blocks.emplace(p, size);
  } catch (...) {
    free_host(p);
    throw;
  }
  return p;
}

void pinned_release(void* p) noexcept {
  if (p == nullptr) return;
  PinnedPool& pool = pinned_pool();
  std::lock_guard<std::mutex> lock(pool.mutex);
  auto known = pool.blocks.find(p);
  if (known == pool.blocks.end()) {
    free_host(p);
    return;
  }
  try {
    if (pool.spare_nodes.empty()) {
      pool.free_list.emplace(known->second, p);
    } else {
      auto node = std::move(pool.spare_nodes.back());
      pool.spare_nodes.pop_back();
      node.key() = known->second;
      node.mapped() = p;
      pool.free_list.insert(std::move(node));
    }
  } catch (...) {
    pool.blocks.erase(known);
    free_host(p);
  }
}

void pinned_trim() noexcept {
  PinnedPool& pool = pinned_pool();
  std::lock_guard<std::mutex> lock(pool.mutex);
  for (const auto& [size, p] : pool.free_list) {
    free_host(p);
    pool.blocks.erase(p);
  }
  pool.free_list.clear();
}

}  // namespace wispen
