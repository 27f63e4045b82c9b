// The HIP runtime's calls that the pieces written once for both backends (src/cuda_like/backend)
// make, under the names they use, and the texts of their refusals: their errors have always named
// this folder's files and the runtime's calls. Those pieces include this header by its bare name.
#pragma once

#include <cstddef>

#include "cuda/kernel_disk_cache.h"  // the on-disk kernel cache both backends share
#include "rocm/gpu_types.h"
#include "rocm/hip_api.h"

namespace wispen::backend {

// The table, for the calls whose entry points both backends name alike (alike_calls.h,
// initialisation, module loading).
inline hip_dl::Api& api() {
  return hip_dl::api();
}
using StreamCaptureMode = hip_dl::StreamCaptureMode;

inline constexpr const char* kDevicePoolFile = "src/rocm/device_pool";
inline constexpr const char* kPinnedPoolFile = "src/rocm/pinned_pool";
inline constexpr const char* kDeviceAllocName = "hipMalloc";
inline constexpr const char* kHostAllocName = "hipHostMalloc";
// The upload's copy as its error quotes it.
inline constexpr const char* kUploadCopyText =
    "::wispen::hip_dl::api().MemcpyHtoD(b.p, s.p, bytes)";
inline constexpr gpu_result_t kOutOfMemory = hip_dl::hipErrorOutOfMemory;

// Whether a runtime library resolves, then its device count and the opt-in shared memory per
// block of a device.
inline bool library_probe() {
  return hip_dl::runtime_probe();
}
inline gpu_result_t device_count(int* count) {
  return hip_dl::api().GetDeviceCount(count);
}
inline gpu_result_t shared_memory_opt_in(int* bytes, device_handle_t dev) {
  return hip_dl::api().DeviceGetAttribute(
      bytes, hip_dl::HIP_DEVICE_ATTRIBUTE_SHARED_MEM_PER_BLOCK_OPTIN, dev);
}

// The device selected on this thread (its ordinal).
inline gpu_result_t current_device(int* dev) {
  return hip_dl::api().GetDevice(dev);
}
inline gpu_result_t device_alloc(devptr_t* p, std::size_t bytes) {
  return hip_dl::api().Malloc(p, bytes);
}
inline gpu_result_t device_free(devptr_t p) {
  return hip_dl::api().Free(p);
}
// Pinned host memory with the default flags.
inline gpu_result_t host_alloc(void** p, std::size_t bytes) {
  return hip_dl::api().HostMalloc(p, bytes, 0);
}
inline gpu_result_t host_free(void* p) {
  return hip_dl::api().HostFree(p);
}

// The runtime's text for `result`, or null when it has none (or an empty one). Only a loaded
// table is asked: the text is wanted after a runtime call returned, and a code invented without
// a runtime must not start a search for one.
inline const char* error_string(gpu_result_t result) {
  const hip_dl::Api* table = hip_dl::loaded_api();
  const char* text = table != nullptr ? table->GetErrorString(result) : nullptr;
  return text != nullptr && *text != '\0' ? text : nullptr;
}
inline constexpr const char* kUnknownErrorText = "unknown HIP error";

using module_t = hip_dl::module_t;  // a loaded kernel image

}  // namespace wispen::backend
