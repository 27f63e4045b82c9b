// The driver (runtime) calls whose entry points both backends' tables name alike, under the
// backend-neutral names of the shared GPU layer, written once over the backend's table
// (backend::api() of "backend_calls.h", by its bare name). Each forwards its arguments unchanged
// and returns the result unchecked; callers check it with WISPEN_CHECK_GPU and the wrapper call
// as its text. The calls that differ between the backends are in gpu_wrappers.h and
// gpu_backend.h.
#pragma once

#include <cstddef>

#include "backend_calls.h"
#include "gpu_types.h"

namespace wispen {

inline gpu_result_t memcpyDtoDAsync(devptr_t dst, devptr_t src, std::size_t bytes,
                                    stream_t stream) {
  return backend::api().MemcpyDtoDAsync(dst, src, bytes, stream);
}
inline gpu_result_t memcpyHtoDAsync(devptr_t dst, const void* src, std::size_t bytes,
                                    stream_t stream) {
  return backend::api().MemcpyHtoDAsync(dst, src, bytes, stream);
}
inline gpu_result_t streamSynchronize(stream_t stream) {
  return backend::api().StreamSynchronize(stream);
}
inline gpu_result_t streamWaitEvent(stream_t stream, event_t event) {
  return backend::api().StreamWaitEvent(stream, event, 0);
}
inline gpu_result_t eventRecord(event_t event, stream_t stream) {
  return backend::api().EventRecord(event, stream);
}
inline gpu_result_t eventElapsedTime(float* milliseconds, event_t start, event_t end) {
  return backend::api().EventElapsedTime(milliseconds, start, end);
}
// Destroys a timing event.
inline gpu_result_t eventDestroy(event_t event) {
  return backend::api().EventDestroy(event);
}

// Stream destruction and the stream capture that turns enqueued work into a graph (mode 2:
// relaxed), for operations that replay one captured step.
inline gpu_result_t streamDestroy(stream_t stream) {
  return backend::api().StreamDestroy(stream);
}
inline gpu_result_t streamBeginCapture(stream_t stream, int mode) {
  return backend::api().StreamBeginCapture(stream, static_cast<backend::StreamCaptureMode>(mode));
}
inline gpu_result_t streamEndCapture(stream_t stream, graph_t* graph) {
  return backend::api().StreamEndCapture(stream, graph);
}
// Instantiates without an error node or log buffer.
inline gpu_result_t graphInstantiate(graph_exec_t* exec, graph_t graph) {
  return backend::api().GraphInstantiate(exec, graph, nullptr, nullptr, 0);
}
inline gpu_result_t graphLaunch(graph_exec_t exec, stream_t stream) {
  return backend::api().GraphLaunch(exec, stream);
}
inline gpu_result_t graphDestroy(graph_t graph) {
  return backend::api().GraphDestroy(graph);
}
inline gpu_result_t graphExecDestroy(graph_exec_t exec) {
  return backend::api().GraphExecDestroy(exec);
}

}  // namespace wispen
