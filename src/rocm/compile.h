// Kernel compilation for the HIP runtime with the caches in front of hipRTC: the in-memory
// CompileCache (one entry per device, name and text), then the shared on-disk kernel cache
// (files "%016llx_%s.hsaco": disk key and architecture name), then hipRTC, whose code object is
// stored on disk for the next process. Same keys and cache directory as the CUDA backend.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "cuda/kernel_disk_cache.h"  // key_parts2, kernel_disk_key (the keys both backends share)
#include "rocm/gpu_types.h"

namespace wispen {

// Produces the HIP C++ text of a kernel; runs under runtime_mutex, at most once per key.
using KernelSourceFactory = std::function<std::string()>;

// The kernel `name` of the text that `factory` generates for device `dev` (from ensure_device),
// compiled and loaded at the first request of key + name + device and served from memory
// afterwards without generating the text again. An empty factory throws
// std::bad_function_call; compile failures throw as compile_and_load does and cache nothing.
kernel_function_t get_function(const std::string& key, device_handle_t dev,
                               const KernelSourceFactory& factory, const char* name);

// The CompileCache entry of `key`, inserted empty (null) when absent.
kernel_function_t& compile_cache_slot(const std::string& key);

// Compiles (or finds in memory or on disk) `source` for device `dev` and returns its kernel
// `name`, all under runtime_mutex. Throws std::runtime_error "wispen kernel compile failed:\n"
// + the compiler log (nothing cached), the missing-hipRTC error when a compilation is needed and
// no hipRTC can be found, "hipModuleLoadData failed for ..." when the runtime refuses the fresh
// code object, and the checked-call errors of src/rocm/compile.
kernel_function_t compile_and_load(device_handle_t dev, const std::string& source,
                                   const std::string& name);

namespace hip_dl {

// The architecture text of the cache: device_arch_string, or "gfxunknown" when it is empty.
std::string hip_cache_arch(device_handle_t dev);

// The cache file name "%016llx_%s.hsaco" (disk key, architecture text).
std::string kernel_cache_file_name(std::uint64_t disk_key, const std::string& arch);

// The full path "<root>/kernels/<file name>" (opening, and so creating, the folder); "" when
// the disk cache is off.
std::string kernel_cache_path(std::uint64_t disk_key, const std::string& arch);

}  // namespace hip_dl
}  // namespace wispen
