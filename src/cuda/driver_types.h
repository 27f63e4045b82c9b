// The CUDA driver's handle types, result codes and attribute numbers that this module uses,
// declared here from the driver API's published documentation. We never include the toolkit's
// driver header: the module must build and import on machines without CUDA, and it reaches the
// driver only through the table of driver_api.h. Only what the module calls is declared.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wispen::cuda_dl {

// Result code of every driver call; 0 is success.
using result_t = int;
// A device as the driver names it (what cuDeviceGet returns, not the ordinal).
using device_t = int;
// Device address in the driver's unified 64-bit address space.
using devptr_t = std::uint64_t;

// Opaque driver objects.
struct ContextObject;
struct ModuleObject;
struct FunctionObject;
struct StreamObject;
struct EventObject;
struct GraphObject;
struct GraphExecObject;
struct GraphNodeObject;
using context_t = ContextObject*;
using module_t = ModuleObject*;
using function_t = FunctionObject*;
using stream_t = StreamObject*;  // null is the default stream
using event_t = EventObject*;
using graph_t = GraphObject*;
using graph_exec_t = GraphExecObject*;
using graph_node_t = GraphNodeObject*;

// Result codes the module tests for by value.
inline constexpr result_t CUDA_SUCCESS = 0;
inline constexpr result_t CUDA_ERROR_OUT_OF_MEMORY = 2;

// Device attributes (cuDeviceGetAttribute).
enum DeviceAttribute : int {
  CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK = 8,
  CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT = 16,
  CU_DEVICE_ATTRIBUTE_L2_CACHE_SIZE = 38,
  CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR = 75,
  CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR = 76,
  CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK_OPTIN = 97,
};

// Function attributes (cuFuncSetAttribute).
enum FunctionAttribute : int {
  CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES = 8,
};

// Stream capture modes (cuStreamBeginCapture_v2).
enum StreamCaptureMode : int {
  CU_STREAM_CAPTURE_MODE_GLOBAL = 0,
  CU_STREAM_CAPTURE_MODE_THREAD_LOCAL = 1,
  CU_STREAM_CAPTURE_MODE_RELAXED = 2,
};

// Memory kinds of a 2-D copy's source and destination.
enum MemoryType : int {
  CU_MEMORYTYPE_HOST = 1,
  CU_MEMORYTYPE_DEVICE = 2,
  CU_MEMORYTYPE_ARRAY = 3,
  CU_MEMORYTYPE_UNIFIED = 4,
};

// The driver's 2-D copy record (cuMemcpy2DAsync_v2), field for field in the driver's order.
// The module never copies to or from arrays; those two fields stay null.
struct Memcpy2D {
  std::size_t srcXInBytes = 0;
  std::size_t srcY = 0;
  MemoryType srcMemoryType = CU_MEMORYTYPE_HOST;
  const void* srcHost = nullptr;
  devptr_t srcDevice = 0;
  void* srcArray = nullptr;
  std::size_t srcPitch = 0;
  std::size_t dstXInBytes = 0;
  std::size_t dstY = 0;
  MemoryType dstMemoryType = CU_MEMORYTYPE_HOST;
  void* dstHost = nullptr;
  devptr_t dstDevice = 0;
  void* dstArray = nullptr;
  std::size_t dstPitch = 0;
  std::size_t WidthInBytes = 0;
  std::size_t Height = 0;
};

}  // namespace wispen::cuda_dl
