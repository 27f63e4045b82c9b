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

using graph_t = hip_dl::graph_t;  // captured graph

// Stream creation (flags 1: non-blocking) and destruction, and the stream capture that turns
// enqueued work into a graph (mode 2: relaxed), for operations that replay one captured step.
inline gpu_result_t streamCreate(stream_t* stream, unsigned flags) {
  return hip_dl::api().StreamCreateWithFlags(stream, flags);
}
inline gpu_result_t streamDestroy(stream_t stream) {
  return hip_dl::api().StreamDestroy(stream);
}
inline gpu_result_t streamBeginCapture(stream_t stream, int mode) {
  return hip_dl::api().StreamBeginCapture(stream, static_cast<hip_dl::StreamCaptureMode>(mode));
}
inline gpu_result_t streamEndCapture(stream_t stream, graph_t* graph) {
  return hip_dl::api().StreamEndCapture(stream, graph);
}
// Instantiates without an error node or log buffer.
inline gpu_result_t graphInstantiate(graph_exec_t* exec, graph_t graph) {
  return hip_dl::api().GraphInstantiate(exec, graph, nullptr, nullptr, 0);
}
inline gpu_result_t graphDestroy(graph_t graph) {
  return hip_dl::api().GraphDestroy(graph);
}
inline gpu_result_t graphExecDestroy(graph_exec_t exec) {
  return hip_dl::api().GraphExecDestroy(exec);
}

// Destroys a timing event.
inline gpu_result_t eventDestroy(event_t event) {
  return hip_dl::api().EventDestroy(event);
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
