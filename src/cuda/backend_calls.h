// The CUDA driver's calls that the pieces written once for both backends (src/cuda_like/backend)
// make, under the names they use, and the texts of their refusals: their errors have always named
// this folder's files and the driver's calls. Those pieces include this header by its bare name.
#pragma once

#include <cstddef>

#include "cuda/driver_api.h"
#include "cuda/gpu_types.h"

namespace wispen::backend {

inline constexpr const char* kDevicePoolFile = "src/cuda/device_pool";
inline constexpr const char* kPinnedPoolFile = "src/cuda/pinned_pool";
inline constexpr const char* kDeviceAllocName = "cuMemAlloc";
inline constexpr const char* kHostAllocName = "cuMemHostAlloc";
// The upload's copy as its error quotes it.
inline constexpr const char* kUploadCopyText =
    "::wispen::cuda_dl::api().MemcpyHtoD(b.p, s.p, bytes)";
inline constexpr gpu_result_t kOutOfMemory = cuda_dl::CUDA_ERROR_OUT_OF_MEMORY;

// The device of the current context, as the driver names it.
inline gpu_result_t current_device(int* dev) {
  return cuda_dl::api().CtxGetDevice(dev);
}
inline gpu_result_t device_alloc(devptr_t* p, std::size_t bytes) {
  return cuda_dl::api().MemAlloc(p, bytes);
}
inline gpu_result_t device_free(devptr_t p) {
  return cuda_dl::api().MemFree(p);
}
// Page-locked host memory with the default flags.
inline gpu_result_t host_alloc(void** p, std::size_t bytes) {
  return cuda_dl::api().MemHostAlloc(p, bytes, 0);
}
inline gpu_result_t host_free(void* p) {
  return cuda_dl::api().MemFreeHost(p);
}

// Loading a kernel image and finding a kernel in it.
using module_t = cuda_dl::module_t;
inline gpu_result_t module_load_data(module_t* mod, const void* image) {
  return cuda_dl::api().ModuleLoadData(mod, image);
}
inline gpu_result_t module_get_function(kernel_function_t* fn, module_t mod, const char* name) {
  return cuda_dl::api().ModuleGetFunction(fn, mod, name);
}

}  // namespace wispen::backend
