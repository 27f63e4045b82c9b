// The HIP runtime's handle types, records and numbers that this module uses, declared here from
// HIP's published documentation. No ROCm header is included: the module builds and imports on
// machines without ROCm and reaches the runtime only through the table of hip_api.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wispen::hip_dl {

// Result code of every runtime call; 0 is success.
using result_t = int;
// A device as the runtime names it: its ordinal (HIP has no separate device handle).
using device_t = int;
// Device address. HIP declares it as a pointer; passing and returning it as a 64-bit integer is
// the same on the platforms this module supports and lets the shared GPU code do its offset
// arithmetic as it does for CUDA.
using devptr_t = std::uint64_t;

// Opaque runtime objects.
struct ModuleObject;
struct FunctionObject;
struct StreamObject;
struct EventObject;
struct GraphObject;
struct GraphExecObject;
struct GraphNodeObject;
using module_t = ModuleObject*;
using function_t = FunctionObject*;
using stream_t = StreamObject*;  // null is the default stream
using event_t = EventObject*;
using graph_t = GraphObject*;
using graph_exec_t = GraphExecObject*;
using graph_node_t = GraphNodeObject*;

inline constexpr result_t hipSuccess = 0;
inline constexpr result_t hipErrorOutOfMemory = 2;

// Device attributes (hipDeviceGetAttribute, HIP's own numbering): the L2 cache size, the
// multiprocessor (compute unit) count and the opt-in shared memory per block.
enum DeviceAttribute : int {
  HIP_DEVICE_ATTRIBUTE_L2_CACHE_SIZE = 19,
  HIP_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT = 63,
  HIP_DEVICE_ATTRIBUTE_SHARED_MEM_PER_BLOCK_OPTIN = 74,
};

// Stream capture modes (hipStreamBeginCapture).
enum StreamCaptureMode : int {
  HIP_STREAM_CAPTURE_MODE_GLOBAL = 0,
  HIP_STREAM_CAPTURE_MODE_THREAD_LOCAL = 1,
  HIP_STREAM_CAPTURE_MODE_RELAXED = 2,
};

// Memory kinds of a 2-D copy's source and destination.
enum MemoryType : int {
  HIP_MEMORY_TYPE_HOST = 1,
  HIP_MEMORY_TYPE_DEVICE = 2,
};

// The 2-D copy as the shared GPU code fills it (one record per copy). Memory kinds other than
// device are sent to the runtime as host.
struct Memcpy2D {
  std::size_t srcXInBytes = 0;
  std::size_t srcY = 0;
  int srcMemoryType = HIP_MEMORY_TYPE_HOST;
  const void* srcHost = nullptr;
  devptr_t srcDevice = 0;
  std::size_t srcPitch = 0;
  std::size_t dstXInBytes = 0;
  std::size_t dstY = 0;
  int dstMemoryType = HIP_MEMORY_TYPE_HOST;
  void* dstHost = nullptr;
  devptr_t dstDevice = 0;
  std::size_t dstPitch = 0;
  std::size_t WidthInBytes = 0;
  std::size_t Height = 0;
};

// The runtime's own 2-D copy parameter record (hipMemcpyParam2DAsync): the fields above in the
// same order, with an array after each side's device address (always null here).
struct MemcpyParam2D {
  std::size_t srcXInBytes = 0;
  std::size_t srcY = 0;
  int srcMemoryType = HIP_MEMORY_TYPE_HOST;
  const void* srcHost = nullptr;
  devptr_t srcDevice = 0;
  void* srcArray = nullptr;
  std::size_t srcPitch = 0;
  std::size_t dstXInBytes = 0;
  std::size_t dstY = 0;
  int dstMemoryType = HIP_MEMORY_TYPE_HOST;
  void* dstHost = nullptr;
  devptr_t dstDevice = 0;
  void* dstArray = nullptr;
  std::size_t dstPitch = 0;
  std::size_t WidthInBytes = 0;
  std::size_t Height = 0;
};

// The device properties record of hipGetDevicePropertiesR0600 (the ROCm 6 layout), read only
// for its two names: `name` at the start and `gcnArchName` at kGcnArchNameOffset. The record is
// held in a buffer larger than the runtime's (1472 bytes), so the runtime never writes past it.
struct DeviceProperties {
  static constexpr std::size_t kNameOffset = 0;
  static constexpr std::size_t kGcnArchNameOffset = 1160;
  static constexpr std::size_t kNameBytes = 256;
  alignas(8) char bytes[4096] = {};

  // The name field at `offset`, up to its first NUL (all 256 bytes when there is none).
  const char* field(std::size_t offset) const { return bytes + offset; }
};

}  // namespace wispen::hip_dl
