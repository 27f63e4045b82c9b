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

using graph_t = cuda_dl::graph_t;  // captured graph

// Stream creation (flags 1: non-blocking) and destruction, and the stream capture that turns
// enqueued work into a graph (mode 2: relaxed), for operations that replay one captured step.
inline gpu_result_t streamCreate(stream_t* stream, unsigned flags) {
  return cuda_dl::api().StreamCreate(stream, flags);
}
inline gpu_result_t streamDestroy(stream_t stream) {
  return cuda_dl::api().StreamDestroy(stream);
}
inline gpu_result_t streamBeginCapture(stream_t stream, int mode) {
  return cuda_dl::api().StreamBeginCapture(stream, static_cast<cuda_dl::StreamCaptureMode>(mode));
}
inline gpu_result_t streamEndCapture(stream_t stream, graph_t* graph) {
  return cuda_dl::api().StreamEndCapture(stream, graph);
}
// Instantiates without an error node or log buffer.
inline gpu_result_t graphInstantiate(graph_exec_t* exec, graph_t graph) {
  return cuda_dl::api().GraphInstantiate(exec, graph, nullptr, nullptr, 0);
}
inline gpu_result_t graphDestroy(graph_t graph) {
  return cuda_dl::api().GraphDestroy(graph);
}
inline gpu_result_t graphExecDestroy(graph_exec_t exec) {
  return cuda_dl::api().GraphExecDestroy(exec);
}

// Destroys a timing event.
inline gpu_result_t eventDestroy(event_t event) {
  return cuda_dl::api().EventDestroy(event);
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
