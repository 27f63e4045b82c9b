// The driver entry points of this module as one table, expanded once to declare the members of
// `cuda_dl::Api` and once to resolve them (and, in the test stand-in, to check its exports).
// Row: X(member, exported function, fallback symbol or nullptr, parameter list). Every entry
// point returns the driver's result code. The "_v2" rows bind the versioned symbol only; the
// unversioned symbols of those calls have older argument types (32-bit sizes and addresses).
#pragma once

#include "cuda/driver_types.h"

// clang-format off
#define WISPEN_CUDA_DRIVER_ENTRY_POINTS(X)                                                      \
  X(CtxGetDevice, cuCtxGetDevice, nullptr, (device_t* device))                               \
  X(CtxSetCurrent, cuCtxSetCurrent, nullptr, (context_t ctx))                                \
  X(CtxSynchronize, cuCtxSynchronize, nullptr, ())                                           \
  X(DeviceGet, cuDeviceGet, nullptr, (device_t* device, int ordinal))                        \
  X(DeviceGetAttribute, cuDeviceGetAttribute, nullptr,                                       \
    (int* value, DeviceAttribute attribute, device_t device))                                   \
  X(DeviceGetCount, cuDeviceGetCount, nullptr, (int* count))                                 \
  X(DeviceGetName, cuDeviceGetName, nullptr, (char* name, int length, device_t device))      \
  X(DevicePrimaryCtxRetain, cuDevicePrimaryCtxRetain, nullptr,                               \
    (context_t* ctx, device_t device))                                                          \
  X(EventCreate, cuEventCreate, nullptr, (event_t* event, unsigned flags))                   \
  X(EventDestroy, cuEventDestroy_v2, nullptr, (event_t event))                               \
  X(EventElapsedTime, cuEventElapsedTime, nullptr,                                           \
    (float* milliseconds, event_t start, event_t end))                                          \
  X(EventRecord, cuEventRecord, nullptr, (event_t event, stream_t stream))                   \
  X(FuncSetAttribute, cuFuncSetAttribute, nullptr,                                           \
    (function_t function, FunctionAttribute attribute, int value))                              \
  X(GetErrorString, cuGetErrorString, nullptr, (result_t error, const char** text))          \
  X(GraphDestroy, cuGraphDestroy, nullptr, (graph_t graph))                                  \
  X(GraphExecDestroy, cuGraphExecDestroy, nullptr, (graph_exec_t exec))                      \
  X(GraphInstantiate, cuGraphInstantiate_v2, "cuGraphInstantiate",                           \
    (graph_exec_t* exec, graph_t graph, graph_node_t* error_node, char* log, std::size_t log_size)) \
  X(GraphLaunch, cuGraphLaunch, nullptr, (graph_exec_t exec, stream_t stream))               \
  X(Init, cuInit, nullptr, (unsigned flags))                                                 \
  X(LaunchKernel, cuLaunchKernel, nullptr,                                                   \
    (function_t function, unsigned grid_x, unsigned grid_y, unsigned grid_z, unsigned block_x, \
     unsigned block_y, unsigned block_z, unsigned shared_bytes, stream_t stream, void** args,  \
     void** extra))                                                                             \
  X(MemAlloc, cuMemAlloc_v2, nullptr, (devptr_t* ptr, std::size_t bytes))                    \
  X(Memcpy2DAsync, cuMemcpy2DAsync_v2, nullptr, (const Memcpy2D* copy, stream_t stream))     \
  X(MemcpyDtoDAsync, cuMemcpyDtoDAsync_v2, nullptr,                                          \
    (devptr_t dst, devptr_t src, std::size_t bytes, stream_t stream))                           \
  X(MemcpyDtoH, cuMemcpyDtoH_v2, nullptr, (void* dst, devptr_t src, std::size_t bytes))      \
  X(MemcpyHtoD, cuMemcpyHtoD_v2, nullptr, (devptr_t dst, const void* src, std::size_t bytes)) \
  X(MemcpyHtoDAsync, cuMemcpyHtoDAsync_v2, nullptr,                                          \
    (devptr_t dst, const void* src, std::size_t bytes, stream_t stream))                        \
  X(MemFree, cuMemFree_v2, nullptr, (devptr_t ptr))                                          \
  X(MemFreeHost, cuMemFreeHost, nullptr, (void* ptr))                                        \
  X(MemHostAlloc, cuMemHostAlloc, nullptr, (void** ptr, std::size_t bytes, unsigned flags))  \
  X(MemsetD8, cuMemsetD8_v2, nullptr, (devptr_t dst, unsigned char value, std::size_t count)) \
  X(MemsetD8Async, cuMemsetD8Async, nullptr,                                                 \
    (devptr_t dst, unsigned char value, std::size_t count, stream_t stream))                    \
  X(ModuleGetFunction, cuModuleGetFunction, nullptr,                                         \
    (function_t* function, module_t module, const char* name))                                  \
  X(ModuleLoadData, cuModuleLoadData, nullptr, (module_t* module, const void* image))        \
  X(StreamBeginCapture, cuStreamBeginCapture_v2, nullptr,                                    \
    (stream_t stream, StreamCaptureMode mode))                                                  \
  X(StreamCreate, cuStreamCreate, nullptr, (stream_t* stream, unsigned flags))               \
  X(StreamDestroy, cuStreamDestroy_v2, nullptr, (stream_t stream))                           \
  X(StreamEndCapture, cuStreamEndCapture, nullptr, (stream_t stream, graph_t* graph))        \
  X(StreamSynchronize, cuStreamSynchronize, nullptr, (stream_t stream))                      \
  X(StreamWaitEvent, cuStreamWaitEvent, nullptr,                                             \
    (stream_t stream, event_t event, unsigned flags))
// clang-format on
