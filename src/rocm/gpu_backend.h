// What the shared GPU operation layer (src/cuda_like) and the bindings use of the HIP backend,
// in one header under the name the CUDA backend's header has: the type aliases, device selection
// and the runtime mutex, kernel lookup, checked calls, the runtime wrappers and the memory pools.
// The HIP module's build puts this folder on the include path, so the shared sources that
// include "gpu_backend.h" by its bare name compile against HIP.
#pragma once

#include "cuda_like/backend/device_pool.h"
#include "cuda_like/backend/gpu_error.h"
#include "cuda_like/backend/pinned_pool.h"
#include "rocm/compile.h"
#include "rocm/context.h"
#include "rocm/gpu_types.h"
#include "rocm/gpu_wrappers.h"
#include "rocm/hip_api.h"

namespace wispen {

// Stream creation (flags 1: non-blocking); destruction and capture are alike_calls.h's.
inline gpu_result_t streamCreate(stream_t* stream, unsigned flags) {
  return hip_dl::api().StreamCreateWithFlags(stream, flags);
}

// The device's L2 cache size in bytes into *bytes (left alone when the runtime has none).
inline gpu_result_t deviceL2CacheBytes(int* bytes, device_handle_t dev) {
  return hip_dl::api().DeviceGetAttribute(bytes, hip_dl::HIP_DEVICE_ATTRIBUTE_L2_CACHE_SIZE, dev);
}

// The device's multiprocessor (compute unit) count into *count (left alone when the runtime has
// none).
inline gpu_result_t deviceMultiprocessorCount(int* count, device_handle_t dev) {
  return hip_dl::api().DeviceGetAttribute(count, hip_dl::HIP_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT,
                                          dev);
}

}  // namespace wispen
