#include "rocm/context.h"

#include <cstring>
#include <stdexcept>

#include "rocm/gpu_error.h"
#include "rocm/hip_api.h"

namespace wispen {
namespace {

constexpr const char* kContextFile = "src/rocm/context";
// Source lines of this file quoted by its checked-call errors.
constexpr int kSetDeviceLine = 53;
constexpr int kLaunchLine = 81;

constexpr std::uint32_t kMaxGridY = 65535;
constexpr int kDefaultSharedLimit = 49152;

int g_availability = -1;  // -1 not asked yet, then 0 or 1 for good; guarded by runtime_mutex
thread_local int thread_current_ordinal = -1;  // what ensure_device selected on this thread

bool ask_runtime_for_devices() {
  if (!hip_dl::runtime_probe()) return false;
  try {
    hip_dl::Api& hip = hip_dl::api();
    int count = 0;
    return hip.Init(0) == 0 && hip.GetDeviceCount(&count) == 0 && count >= 1;
  } catch (const std::runtime_error&) {
    return false;  // the runtime went away between the probe and the load
  }
}

}  // namespace

std::recursive_mutex& runtime_mutex() {
  static auto* mutex = new std::recursive_mutex;
  return *mutex;
}

bool available() {
  std::lock_guard<std::recursive_mutex> lock(runtime_mutex());
  if (g_availability < 0) g_availability = ask_runtime_for_devices() ? 1 : 0;
  return g_availability == 1;
}

device_handle_t ensure_device(int dev_id) {
  std::lock_guard<std::recursive_mutex> lock(runtime_mutex());
  if (!available()) throw std::runtime_error("no HIP device available");
  WISPEN_CHECK_GPU(kContextFile, kSetDeviceLine, ::wispen::hip_dl::api().SetDevice(dev_id));
  thread_current_ordinal = dev_id;
  return dev_id;
}

int current_device_ordinal() noexcept {
  return thread_current_ordinal;
}

int max_shared_per_block(device_handle_t dev) {
  int value = 0;
  const gpu_result_t r = hip_dl::api().DeviceGetAttribute(
      &value, hip_dl::HIP_DEVICE_ATTRIBUTE_SHARED_MEM_PER_BLOCK_OPTIN, dev);
  return r != 0 || value < 1 ? kDefaultSharedLimit : value;
}

void check_shared_limit(std::uint64_t bytes, device_handle_t dev, const char* name) {
  if (bytes > static_cast<std::uint64_t>(max_shared_per_block(dev))) {
    throw std::invalid_argument(std::string(name) + " exceeds the device shared-memory limit");
  }
}

gpu_result_t launch_kernel(kernel_function_t fn, std::uint32_t gx, std::uint32_t gy,
                           std::uint32_t block, std::uint32_t shared, void** args, const char* name,
                           stream_t stream) {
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
  const std::size_t length = strnlen(arch, hip_dl::DeviceProperties::kNameBytes);
  const std::string name(arch, length);
  return name.substr(0, name.find(':'));
}

}  // namespace wispen
