// The CUDA driver's calls that the pieces written once for both backends (src/cuda_like/backend)
// make, under the names they use, and the texts of their refusals: their errors have always named
// this folder's files and the driver's calls. Those pieces include this header by its bare name.
#pragma once

#include <cstddef>

#include "cuda/driver_api.h"
#include "cuda/gpu_types.h"
#include "cuda/kernel_disk_cache.h"  // the on-disk kernel cache both backends share

namespace wispen::backend {

// The table, for the calls whose entry points both backends name alike (alike_calls.h,
// initialisation, module loading).
inline cuda_dl::Api& api() {
  return cuda_dl::api();
}
using StreamCaptureMode = cuda_dl::StreamCaptureMode;

inline constexpr const char* kDevicePoolFile = "src/cuda/device_pool";
inline constexpr const char* kPinnedPoolFile = "src/cuda/pinned_pool";
inline constexpr const char* kDeviceAllocName = "cuMemAlloc";
inline constexpr const char* kHostAllocName = "cuMemHostAlloc";
// The upload's copy as its error quotes it.
inline constexpr const char* kUploadCopyText =
    "::wispen::cuda_dl::api().MemcpyHtoD(b.p, s.p, bytes)";
inline constexpr gpu_result_t kOutOfMemory = cuda_dl::CUDA_ERROR_OUT_OF_MEMORY;

// Whether a driver library resolves, then its device count and the opt-in shared memory per
// block of a device.
inline bool library_probe() {
  return cuda_dl::driver_probe();
}
inline gpu_result_t device_count(int* count) {
  return cuda_dl::api().DeviceGetCount(count);
}
inline gpu_result_t shared_memory_opt_in(int* bytes, device_handle_t dev) {
  return cuda_dl::api().DeviceGetAttribute(
      bytes, cuda_dl::CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK_OPTIN, dev);
}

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

// The driver's text for `result`, or null when it has none. Only a loaded table is asked: the
// text is wanted after a driver call returned, and a code invented without a driver must not
// start a search for one.
inline const char* error_string(gpu_result_t result) {
  const cuda_dl::Api* table = cuda_dl::loaded_api();
  const char* text = nullptr;
  if (table != nullptr) table->GetErrorString(result, &text);
  return text;
}
inline constexpr const char* kUnknownErrorText = "unknown CUDA driver error";

using module_t = cuda_dl::module_t;  // a loaded kernel image

}  // namespace wispen::backend
