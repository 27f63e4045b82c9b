/*
 * Keeps loaded kernels in two process-wide maps and their images on disk. get_function looks in
 * the first map and on a miss passes the generated text to compile_and_load; the second map and
 * DiskKernel serve that compile step. Only get_function locks runtime_mutex here, so the compile
 * cache functions rely on their caller holding it.
 */
#include "cuda_like/backend/kernel_caches.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "backend_calls.h"
#include "common/os/cache_dir.h"
#include "compile.h"
#include "cuda_like/backend/runtime_state.h"

namespace wispen {
namespace {

std::atomic<std::uint32_t> g_temp_counter{0};  // unique temporary names within the process

using KernelMap = std::unordered_map<std::string, kernel_function_t>;

KernelMap& function_cache() {
  static KernelMap cache;
  return cache;
}

KernelMap& compile_cache() {
  static KernelMap cache;
  return cache;
}

}  // namespace

kernel_function_t get_function(const std::string& key, device_handle_t dev,
                               const KernelSourceFactory& factory, const char* name) {
  std::lock_guard<std::recursive_mutex> lock(runtime_mutex());
  // Key "fft", name "k" and device 1 give "fft#k#d1".
  std::string function_key = key + "#" + name + "#d" + std::to_string(dev);
  KernelMap& cache = function_cache();
  if (auto it = cache.find(function_key); it != cache.end()) return it->second;
  const std::string source = factory();
  kernel_function_t fn = compile_and_load(dev, source, name);
  // Inserted only after compiling succeeded, so a throw above leaves the key absent and the next
  // request tries again.
  cache.emplace(std::move(function_key), fn);
  return fn;
}

std::string compile_cache_key(device_handle_t dev, const std::string& name,
                              const std::string& source) {
  // Without the separator, device 1 with name "2k" and device 12 with name "k" would share a key.
  return std::to_string(dev) + '\x01' + name + '\x01' + source;
}

kernel_function_t compiled_kernel(const std::string& key) {
  const auto it = compile_cache().find(key);
  return it != compile_cache().end() ? it->second : nullptr;
}

kernel_function_t& compile_cache_slot(const std::string& key) {
  // The reference stays valid through later insertions, because rehashing an unordered_map does
  // not move its elements.
  return compile_cache()[key];
}

DiskKernel::DiskKernel(const std::string& file, bool cubin)
    : file_(file), folder_(kernel_disk::open_kernel_cache_folder()) {
  // With no folder image_ stays empty, so load gives null and store does nothing.
  if (!folder_) return;
  kernel_disk::CachedImage cached = kernel_disk::read_cached_image(*folder_, file_, cubin);
  image_ = std::move(cached.image);
  replaceable_ = cached.replaceable;
}

kernel_function_t DiskKernel::load(const std::string& name) const {
  if (!image_) return nullptr;
  backend::module_t mod = nullptr;
  if (backend::api().ModuleLoadData(&mod, image_->data()) != 0) return nullptr;
  kernel_function_t fn = nullptr;
  if (backend::api().ModuleGetFunction(&fn, mod, name.c_str()) != 0) return nullptr;
  return fn;
}

void DiskKernel::store(const std::vector<char>& image) const {
  if (!folder_ || !replaceable_) return;
  const std::uint32_t counter = g_temp_counter.fetch_add(1);
  const std::string temp = file_ + ".tmp" + key_parts2(os::process_id(), static_cast<int>(counter));
  kernel_disk::store_cached_image(*folder_, file_, temp, image);
}

}  // namespace wispen
