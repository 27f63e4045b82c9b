// The HIP runtime entry points of this module as one table, expanded once to declare the
// members of `hip_dl::Api` and once to resolve them (and, in the test stand-in, to check its
// exports). Row: X(member, exported function, return type, parameter list); the members are the
// symbols without their leading "hip", in the symbols' alphabetical order.
#pragma once

#include "rocm/hip_types.h"

// clang-format off
#define WISPEN_HIP_ENTRY_POINTS(X)                                                              \
  X(DeviceGetAttribute, hipDeviceGetAttribute, result_t,                                       \
    (int* value, DeviceAttribute attribute, device_t device))                                  \
  X(DeviceSynchronize, hipDeviceSynchronize, result_t, ())                                     \
  X(EventCreate, hipEventCreate, result_t, (event_t* event))                                   \
  X(EventDestroy, hipEventDestroy, result_t, (event_t event))                                  \
  X(EventElapsedTime, hipEventElapsedTime, result_t,                                           \
    (float* milliseconds, event_t start, event_t end))                                         \
  X(EventRecord, hipEventRecord, result_t, (event_t event, stream_t stream))                   \
  X(Free, hipFree, result_t, (devptr_t ptr))                                                   \
  X(GetDevice, hipGetDevice, result_t, (device_t* device))                                     \
  X(GetDeviceCount, hipGetDeviceCount, result_t, (int* count))                                 \
  X(GetDevicePropertiesR0600, hipGetDevicePropertiesR0600, result_t,                           \
    (DeviceProperties* properties, device_t device))                                           \
  X(GetErrorString, hipGetErrorString, const char*, (result_t error))                          \
  X(GraphDestroy, hipGraphDestroy, result_t, (graph_t graph))                                  \
  X(GraphExecDestroy, hipGraphExecDestroy, result_t, (graph_exec_t exec))                      \
  X(GraphInstantiate, hipGraphInstantiate, result_t,                                           \
    (graph_exec_t* exec, graph_t graph, graph_node_t* error_node, char* log, std::size_t log_size)) \
  X(GraphLaunch, hipGraphLaunch, result_t, (graph_exec_t exec, stream_t stream))               \
  X(HostFree, hipHostFree, result_t, (void* ptr))                                              \
  X(HostMalloc, hipHostMalloc, result_t, (void** ptr, std::size_t bytes, unsigned flags))      \
  X(Init, hipInit, result_t, (unsigned flags))                                                 \
  X(Malloc, hipMalloc, result_t, (devptr_t* ptr, std::size_t bytes))                          \
  X(MemcpyDtoDAsync, hipMemcpyDtoDAsync, result_t,                                             \
    (devptr_t dst, devptr_t src, std::size_t bytes, stream_t stream))                          \
  X(MemcpyDtoH, hipMemcpyDtoH, result_t, (void* dst, devptr_t src, std::size_t bytes))         \
  X(MemcpyHtoD, hipMemcpyHtoD, result_t, (devptr_t dst, const void* src, std::size_t bytes))   \
  X(MemcpyHtoDAsync, hipMemcpyHtoDAsync, result_t,                                             \
    (devptr_t dst, const void* src, std::size_t bytes, stream_t stream))                       \
  X(MemcpyParam2DAsync, hipMemcpyParam2DAsync, result_t,                                       \
    (const MemcpyParam2D* copy, stream_t stream))                                              \
  X(MemsetD8, hipMemsetD8, result_t, (devptr_t dst, unsigned char value, std::size_t count))   \
  X(MemsetD8Async, hipMemsetD8Async, result_t,                                                 \
    (devptr_t dst, int value, std::size_t count, stream_t stream))                             \
  X(ModuleGetFunction, hipModuleGetFunction, result_t,                                         \
    (function_t* function, module_t module, const char* name))                                 \
  X(ModuleLaunchKernel, hipModuleLaunchKernel, result_t,                                       \
    (function_t function, unsigned grid_x, unsigned grid_y, unsigned grid_z, unsigned block_x, \
     unsigned block_y, unsigned block_z, unsigned shared_bytes, stream_t stream, void** args,  \
     void** extra))                                                                            \
  X(ModuleLoadData, hipModuleLoadData, result_t, (module_t* module, const void* image))        \
  X(SetDevice, hipSetDevice, result_t, (device_t device))                                      \
  X(StreamBeginCapture, hipStreamBeginCapture, result_t,                                       \
    (stream_t stream, StreamCaptureMode mode))                                                 \
  X(StreamCreateWithFlags, hipStreamCreateWithFlags, result_t,                                 \
    (stream_t* stream, unsigned flags))                                                        \
  X(StreamDestroy, hipStreamDestroy, result_t, (stream_t stream))                              \
  X(StreamEndCapture, hipStreamEndCapture, result_t, (stream_t stream, graph_t* graph))        \
  X(StreamSynchronize, hipStreamSynchronize, result_t, (stream_t stream))                      \
  X(StreamWaitEvent, hipStreamWaitEvent, result_t,                                             \
    (stream_t stream, event_t event, unsigned flags))
// clang-format on
