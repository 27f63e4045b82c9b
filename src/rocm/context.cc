/*
 * Selects a device for the calling thread, launches kernels, enqueues 2-D copies and reads
 * architecture names, all through the hip_dl::api() table. Selection and launch throw when the
 * runtime refuses, while the copy hands its result back and the architecture query turns failure
 * into an empty string. Launch and copy select no device themselves, so a caller that wants a
 * particular one runs ensure_device first on the same thread.
 */
#include "rocm/context.h"

#include <cstring>
#include <stdexcept>

#include "cuda_like/backend/gpu_error.h"
#include "rocm/hip_api.h"

namespace wispen {
namespace {

constexpr const char* kContextFile = "src/rocm/context";
// Source lines of this file quoted by its checked-call errors.
constexpr int kSetDeviceLine = 53;
constexpr int kLaunchLine = 81;

constexpr std::uint32_t kMaxGridY = 65535;

}  // namespace

device_handle_t ensure_device(int dev_id) {
  std::lock_guard<std::recursive_mutex> lock(runtime_mutex());
  if (!available()) throw std::runtime_error("no HIP device available");
  WISPEN_CHECK_GPU(kContextFile, kSetDeviceLine, ::wispen::hip_dl::api().SetDevice(dev_id));
  // Reached only after SetDevice succeeded, since the check throws otherwise, so a refused ordinal
  // is not recorded as current.
  set_current_device_ordinal(dev_id);
  return dev_id;
}

gpu_result_t launch_kernel(kernel_function_t fn, std::uint32_t gx, std::uint32_t gy,
                           std::uint32_t block, std::uint32_t shared, void** args, const char* name,
                           stream_t stream) {
  // A gy of 65535 passes and 65536 throws; gx is not checked here.
  if (gy > kMaxGridY) throw std::runtime_error(std::string(name) + ": batch exceeds grid.y limit");
  // The call is quoted in its message as written: keep it on one line.
  // clang-format off
  WISPEN_CHECK_GPU_NAMED(kContextFile, kLaunchLine, name, ::wispen::hip_dl::api().ModuleLaunchKernel(fn, gx, gy, 1, block, 1, 1, shared, stream, args, nullptr));
  // clang-format on
  return 0;
}

gpu_result_t memcpy2DAsync(const copy2d_t* copy, stream_t stream) {
  auto kind = [](int type) {
    return type == hip_dl::HIP_MEMORY_TYPE_DEVICE ? hip_dl::HIP_MEMORY_TYPE_DEVICE
                                                  : hip_dl::HIP_MEMORY_TYPE_HOST;
  };
  hip_dl::MemcpyParam2D p;
  p.srcXInBytes = copy->srcXInBytes;
  p.srcY = copy->srcY;
  p.srcMemoryType = kind(copy->srcMemoryType);
  // Host pointer and device address are both carried over; the memory type decides which one the
  // runtime reads.
  p.srcHost = copy->srcHost;
  p.srcDevice = copy->srcDevice;
  p.srcPitch = copy->srcPitch;
  p.dstXInBytes = copy->dstXInBytes;
  p.dstY = copy->dstY;
  p.dstMemoryType = kind(copy->dstMemoryType);
  p.dstHost = copy->dstHost;
  p.dstDevice = copy->dstDevice;
  p.dstPitch = copy->dstPitch;
  p.WidthInBytes = copy->WidthInBytes;
  p.Height = copy->Height;
  return hip_dl::api().MemcpyParam2DAsync(&p, stream);
}

std::string device_arch_string(device_handle_t dev) {
  hip_dl::DeviceProperties props;
  if (hip_dl::api().GetDevicePropertiesR0600(&props, dev) != 0) return "";
  const char* arch = props.field(hip_dl::DeviceProperties::kGcnArchNameOffset);
  // The scan stops after kNameBytes even if no terminator is found.
  const std::size_t length = strnlen(arch, hip_dl::DeviceProperties::kNameBytes);
  const std::string name(arch, length);
  // Without a colon, find gives npos and substr keeps the whole name.
  return name.substr(0, name.find(':'));
}

}  // namespace wispen
