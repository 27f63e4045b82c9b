// Kernel lookup and compilation with NVRTC behind the caches that both backends share
// (cuda_like/backend/kernel_caches.h: get_function, CompileCache, the on-disk cache). Kernel
// texts are CUDA C; everything runs under runtime_mutex, one kernel at a time.
#pragma once

#include <string>

#include "cuda/gpu_types.h"
#include "cuda/kernel_disk_cache.h"  // key_parts2, kernel_disk_key
#include "cuda_like/backend/kernel_caches.h"

namespace wispen {

// Compiles (or finds in memory or on disk) `source` for device handle `dev` and returns its
// kernel `name`. Throws std::runtime_error "wispen kernel compile failed:\n" + the compiler log
// (nothing cached), when NVRTC cannot be loaded, when the driver refuses the fresh image
// ("cuModuleLoadData failed for ..."), and the checked-call errors of src/cuda/compile.
kernel_function_t compile_and_load(device_handle_t dev, const std::string& source,
                                   const std::string& name);

}  // namespace wispen
