// Kernel compilation for the HIP runtime with the caches in front of hipRTC that both backends
// share (cuda_like/backend/kernel_caches.h: get_function, CompileCache, the on-disk cache), here
// with files "%016llx_%s.hsaco" (disk key and architecture name). Kernel texts are HIP C++; same
// keys and cache directory as the CUDA backend.
#pragma once

#include <cstdint>
#include <string>

#include "cuda/kernel_disk_cache.h"  // key_parts2, kernel_disk_key (the keys both backends share)
#include "cuda_like/backend/kernel_caches.h"
#include "rocm/gpu_types.h"

namespace wispen {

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
