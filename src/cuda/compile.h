// Kernel lookup and compilation with three caches in front of NVRTC. `get_function` serves a
// kernel by the caller's key without even generating its text (FunctionCache); on a miss the
// generated text goes to `compile_and_load`, which serves equal texts once per device
// (CompileCache), then tries the on-disk cache, and only then compiles and writes the image to
// disk for the next process. Everything runs under runtime_mutex, one kernel at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "cuda/gpu_types.h"
#include "cuda/kernel_disk_cache.h"  // key_parts2, kernel_disk_key

namespace wispen {

// Produces the CUDA C text of a kernel; runs under runtime_mutex, at most once per key.
using KernelSourceFactory = std::function<std::string()>;

// The kernel `name` of the text that `factory` generates for device handle `dev` (from
// ensure_device), compiled and loaded at the first request of key + name + device and served
// from memory afterwards. An empty factory throws std::bad_function_call. Compilation errors
// throw "wispen kernel compile failed:\n" + the compiler log and cache nothing.
kernel_function_t get_function(const std::string& key, device_handle_t dev,
                               const KernelSourceFactory& factory, const char* name);

// Compiles (or finds in memory or on disk) `source` for device handle `dev` and returns its
// kernel `name`. Throws std::runtime_error when NVRTC cannot be loaded, when the driver refuses
// the fresh image ("cuModuleLoadData failed for ..."), and the checked-call errors of
// src/cuda/compile.
kernel_function_t compile_and_load(device_handle_t dev, const std::string& source,
                                   const std::string& name);

// The CompileCache entry of `key`, inserted empty (null) when absent.
kernel_function_t& compile_cache_slot(const std::string& key);

}  // namespace wispen
