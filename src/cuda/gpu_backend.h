// What the shared GPU operation layer (src/cuda_like) uses of the CUDA backend, in one header:
// the type aliases, device selection and the runtime mutex, kernel lookup, checked calls, the
// driver wrappers and the memory pools. The shared layer includes this header by its bare name and
// the build points it at the backend's folder, so the same sources compile against another backend
// that provides a header of the same name.
#pragma once

#include "cuda/compile.h"
#include "cuda/context.h"
#include "cuda/gpu_types.h"
#include "cuda/gpu_wrappers.h"
#include "cuda_like/backend/device_pool.h"
#include "cuda_like/backend/gpu_error.h"
#include "cuda_like/backend/pinned_pool.h"

namespace wispen {

// Stream creation (flags 1: non-blocking); destruction and capture are alike_calls.h's.
inline gpu_result_t streamCreate(stream_t* stream, unsigned flags) {
  return cuda_dl::api().StreamCreate(stream, flags);
}

// The device's L2 cache size in bytes into *bytes (left alone when the driver has none).
inline gpu_result_t deviceL2CacheBytes(int* bytes, device_handle_t dev) {
  return cuda_dl::api().DeviceGetAttribute(bytes, cuda_dl::CU_DEVICE_ATTRIBUTE_L2_CACHE_SIZE, dev);
}

// The device's multiprocessor count into *count (left alone when the driver has none).
inline gpu_result_t deviceMultiprocessorCount(int* count, device_handle_t dev) {
  return cuda_dl::api().DeviceGetAttribute(count, cuda_dl::CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT,
                                           dev);
}

}  // namespace wispen
