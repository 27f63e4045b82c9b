#include "cuda/compile.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include "common/os/cache_dir.h"
#include "common/os/private_directory.h"
#include "cuda/context.h"
#include "cuda/driver_api.h"
#include "cuda/gpu_error.h"
#include "cuda/kernel_disk_cache.h"
#include "cuda/nvrtc_api.h"
#include "cuda/nvrtc_compile.h"

namespace wispen {
namespace {

using cuda_dl::CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR;
using cuda_dl::CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR;

constexpr const char* kCompileFile = "src/cuda/compile";
// Source lines of this file quoted by its checked-call errors.
constexpr int kMajorLine = 63;
constexpr int kMinorLine = 64;
constexpr int kVersionLine = 69;
constexpr int kGetFunctionLine = 137;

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

// The kernel from a cached image, or null when there is none or the driver refuses it.
kernel_function_t load_cached(const std::vector<char>& image, const std::string& name) {
  cuda_dl::module_t mod = nullptr;
  if (cuda_dl::api().ModuleLoadData(&mod, image.data()) != 0) return nullptr;
  kernel_function_t fn = nullptr;
  if (cuda_dl::api().ModuleGetFunction(&fn, mod, name.c_str()) != 0) return nullptr;
  return fn;
}

void store_cached(const os::PrivateDirectory& folder, const std::string& file,
                  const std::vector<char>& image) {
  const std::uint32_t counter = g_temp_counter.fetch_add(1);
  const std::string temp = file + ".tmp" + key_parts2(os::process_id(), static_cast<int>(counter));
  cuda_dl::store_cached_image(folder, file, temp, image);
}

}  // namespace

kernel_function_t& compile_cache_slot(const std::string& key) {
  return compile_cache()[key];
}

kernel_function_t get_function(const std::string& key, device_handle_t dev,
                               const KernelSourceFactory& factory, const char* name) {
  std::lock_guard<std::recursive_mutex> lock(runtime_mutex());
  std::string function_key = key + "#" + name + "#d" + std::to_string(dev);
  KernelMap& cache = function_cache();
  if (auto it = cache.find(function_key); it != cache.end()) return it->second;
  const std::string source = factory();
  kernel_function_t fn = compile_and_load(dev, source, name);
  cache.emplace(std::move(function_key), fn);
  return fn;
}

kernel_function_t compile_and_load(device_handle_t dev, const std::string& source,
                                   const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(runtime_mutex());
  const std::string cache_key = std::to_string(dev) + '\x01' + name + '\x01' + source;
  if (auto it = compile_cache().find(cache_key); it != compile_cache().end() && it->second) {
    return it->second;
  }

  int major = 0, minor = 0;
  // The checked calls are quoted in their messages as written: keep each on one line.
  // clang-format off
  WISPEN_CHECK_GPU(kCompileFile, kMajorLine, ::wispen::cuda_dl::api().DeviceGetAttribute(&major, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR, dev));
  WISPEN_CHECK_GPU(kCompileFile, kMinorLine, ::wispen::cuda_dl::api().DeviceGetAttribute(&minor, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR, dev));
  // clang-format on
  const cuda_dl::NvrtcApi& nv = cuda_dl::require_nvrtc();
  const bool cubin = cuda_dl::nvrtc_cubin_mode(nv);
  int nvrtc_major = 0, nvrtc_minor = 0;
  WISPEN_CHECK_RTC(kVersionLine, nv.Version(&nvrtc_major, &nvrtc_minor));
  const std::string file = cuda_dl::kernel_cache_file_name(kernel_disk_key(source, name), major,
                                                           minor, nvrtc_major, nvrtc_minor, cubin);

  // The kernels folder is opened once for the lookup; the read and the write both go through
  // it. When it is not the user's alone, the disk cache is off: nothing is read or written.
  const std::optional<os::PrivateDirectory> folder = cuda_dl::open_kernel_cache_folder();
  bool write_file = folder.has_value();
  if (folder) {
    const cuda_dl::CachedImage cached = cuda_dl::read_cached_image(*folder, file, cubin);
    if (cached.image) {
      if (kernel_function_t fn = load_cached(*cached.image, name)) {
        compile_cache_slot(cache_key) = fn;
        return fn;
      }
    }
    write_file = cached.replaceable;
  }

  const cuda_dl::KernelImage image = cuda_dl::compile_kernel_image(nv, source, name, major, minor);
  if (write_file) store_cached(*folder, file, image.bytes);

  cuda_dl::module_t mod = nullptr;
  const gpu_result_t loaded = cuda_dl::api().ModuleLoadData(&mod, image.bytes.data());
  if (loaded != 0) {
    throw std::runtime_error(
        "cuModuleLoadData failed for " + name + " (" + std::to_string(image.bytes.size()) +
        "-byte " + (cubin ? "cubin" : "PTX") + " compiled for " + (cubin ? "sm_" : "compute_") +
        std::to_string(major) + std::to_string(minor) + "): " + gpu_error_text(loaded));
  }
  kernel_function_t fn = nullptr;
  WISPEN_CHECK_GPU(kCompileFile, kGetFunctionLine,
                   ::wispen::cuda_dl::api().ModuleGetFunction(&fn, mod, name.c_str()));
  compile_cache_slot(cache_key) = fn;
  return fn;
}

}  // namespace wispen
