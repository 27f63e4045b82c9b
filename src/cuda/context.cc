#include "cuda/context.h"

#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "cuda/driver_api.h"
#include "cuda/gpu_error.h"

namespace wispen {
namespace {

constexpr const char* kContextFile = "src/cuda/context";
// Source lines of this file quoted by its checked-call errors.
constexpr int kDeviceGetLine = 54;
constexpr int kRetainLine = 55;
constexpr int kSetCurrentLine = 58;
constexpr int kLaunchLine = 86;

constexpr std::uint32_t kMaxGridY = 65535;
constexpr std::uint32_t kDefaultSharedLimit = 49152;  // without the opt-in attribute

int g_availability = -1;  // -1 not asked yet, then 0 or 1 for good; guarded by runtime_mutex

// Caller's device number -> {device handle, retained primary context}.
using ContextMap = std::unordered_map<int, std::pair<cuda_dl::device_t, cuda_dl::context_t>>;

ContextMap& context_map() {
  static ContextMap contexts;
  return contexts;
}

bool ask_driver_for_devices() {
  if (!cuda_dl::driver_probe()) return false;
  try {
    cuda_dl::Api& driver = cuda_dl::api();
    int count = 0;
    return driver.Init(0) == 0 && driver.DeviceGetCount(&count) == 0 && count > 0;
  } catch (const std::runtime_error&) {
    return false;  // the driver went away between the probe and the load
  }
}

}  // namespace

std::recursive_mutex& runtime_mutex() {
  static auto* mutex = new std::recursive_mutex;
  return *mutex;
}

bool available() {
  std::lock_guard<std::recursive_mutex> lock(runtime_mutex());
  if (g_availability < 0) g_availability = ask_driver_for_devices() ? 1 : 0;
  return g_availability == 1;
}

namespace {
thread_local int thread_current_ordinal = -1;  // what ensure_device made current on this thread
}  // namespace

device_handle_t ensure_device(int dev_id) {
  std::lock_guard<std::recursive_mutex> lock(runtime_mutex());
  if (!available()) throw std::runtime_error("no CUDA device available");
  ContextMap& contexts = context_map();
  auto it = contexts.find(dev_id);
  if (it == contexts.end()) {
    cuda_dl::device_t dev = 0;
    WISPEN_CHECK_GPU(kContextFile, kDeviceGetLine,
                     ::wispen::cuda_dl::api().DeviceGet(&dev, dev_id));
    cuda_dl::context_t ctx = nullptr;
    WISPEN_CHECK_GPU(kContextFile, kRetainLine,
                     ::wispen::cuda_dl::api().DevicePrimaryCtxRetain(&ctx, dev));
    it = contexts.emplace(dev_id, std::make_pair(dev, ctx)).first;
  }
  WISPEN_CHECK_GPU(kContextFile, kSetCurrentLine,
                   ::wispen::cuda_dl::api().CtxSetCurrent(it->second.second));
  thread_current_ordinal = dev_id;
  return it->second.first;
}

int current_device_ordinal() noexcept {
  return thread_current_ordinal;
}

int max_shared_per_block(device_handle_t dev) {
  int value = 0;
  const gpu_result_t r = cuda_dl::api().DeviceGetAttribute(
      &value, cuda_dl::CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK_OPTIN, dev);
  return r != 0 || value <= 0 ? static_cast<int>(kDefaultSharedLimit) : value;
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
  if (shared > kDefaultSharedLimit) {
    // Set at every such launch: the attribute belongs to the function, which a later launch of
    // the same kernel with less shared memory may not need raised.
    const gpu_result_t r = cuda_dl::api().FuncSetAttribute(
        fn, cuda_dl::CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES, static_cast<int>(shared));
    if (r != 0) {
      throw std::runtime_error(std::string(name) + ": shared memory exceeds the device limit");
    }
  }
  // The call is quoted in its message as written: keep it on one line.
  // clang-format off
  WISPEN_CHECK_GPU_NAMED(kContextFile, kLaunchLine, name, ::wispen::cuda_dl::api().LaunchKernel(fn, gx, gy, 1, block, 1, 1, shared, stream, args, nullptr));
  // clang-format on
  return 0;
}

}  // namespace wispen
