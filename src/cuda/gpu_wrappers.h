// The driver calls of the shared GPU operation layer under backend-neutral names. Each forwards
// its arguments unchanged and returns the driver's result unchecked; callers check it with
// WISPEN_CHECK_GPU and the wrapper call as its text, e.g. "memcpyHtoD(p, data, bytes)". The
// calls both backends name alike are cuda_like/backend/alike_calls.h's.
#pragma once

#include <cstddef>
#include <string>

#include "cuda/driver_api.h"
#include "cuda/gpu_types.h"
#include "cuda_like/backend/alike_calls.h"  // the calls both backends name alike

namespace wispen {

// Synchronous copy from host memory to the device.
gpu_result_t memcpyHtoD(devptr_t dst, const void* src, std::size_t bytes);
// Synchronous copy from the device to host memory.
gpu_result_t memcpyDtoH(void* dst, devptr_t src, std::size_t bytes);
// Fills `bytes` bytes at `dst` with `value`, on `stream`.
gpu_result_t memsetD8Async(devptr_t dst, unsigned char value, std::size_t bytes, stream_t stream);

// 2-D copy described by the driver's own record (its array fields stay null).
inline gpu_result_t memcpy2DAsync(const cuda_dl::Memcpy2D* copy, stream_t stream) {
  return cuda_dl::api().Memcpy2DAsync(copy, stream);
}
// Waits for all work of the current context.
inline gpu_result_t deviceSynchronize() {
  return cuda_dl::api().CtxSynchronize();
}
// Creates a default (timing) event.
inline gpu_result_t eventCreate(event_t* event) {
  return cuda_dl::api().EventCreate(event, 0);
}

// "sm_" + the compute capability digits of device ordinal `dev_ordinal` ("sm_86"), or "" when
// the driver has no such device. Selects no device and takes no lock.
std::string device_arch_string(int dev_ordinal);

}  // namespace wispen
