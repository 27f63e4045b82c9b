// The runtime calls of the shared GPU operation layer under the backend-neutral names the CUDA
// backend gives them. Each forwards its arguments unchanged and returns the runtime's result
// unchecked; callers check it with WISPEN_CHECK_GPU and the wrapper call as its text. The 2-D
// copy and the architecture text are context.h's; the calls both backends name alike are
// cuda_like/backend/alike_calls.h's.
#pragma once

#include <cstddef>

#include "cuda_like/backend/alike_calls.h"  // the calls both backends name alike
#include "rocm/gpu_types.h"
#include "rocm/hip_api.h"

namespace wispen {

// Synchronous copy from host memory to the device.
inline gpu_result_t memcpyHtoD(devptr_t dst, const void* src, std::size_t bytes) {
  return hip_dl::api().MemcpyHtoD(dst, src, bytes);
}
// Synchronous copy from the device to host memory.
inline gpu_result_t memcpyDtoH(void* dst, devptr_t src, std::size_t bytes) {
  return hip_dl::api().MemcpyDtoH(dst, src, bytes);
}
// Fills `bytes` bytes at `dst` with `value`, on `stream`.
inline gpu_result_t memsetD8Async(devptr_t dst, unsigned char value, std::size_t bytes,
                                  stream_t stream) {
  return hip_dl::api().MemsetD8Async(dst, value, bytes, stream);
}
// Waits for all work of the current device.
inline gpu_result_t deviceSynchronize() {
  return hip_dl::api().DeviceSynchronize();
}
// Creates a default (timing) event.
inline gpu_result_t eventCreate(event_t* event) {
  return hip_dl::api().EventCreate(event);
}

}  // namespace wispen
