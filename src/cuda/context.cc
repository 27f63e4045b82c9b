#include "cuda/context.h"

#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "cuda/driver_api.h"
#include "cuda_like/backend/gpu_error.h"

namespace wispen {
namespace {

constexpr const char* kContextFile = "src/cuda/context";
// Source lines of this file quoted by its checked-call errors.
constexpr int kDeviceGetLine = 54;
constexpr int kRetainLine = 55;
constexpr int kSetCurrentLine = 58;
constexpr int kLaunchLine = 86;

constexpr std::uint32_t kMaxGridY = 65535;
constexpr std::uint32_t kDefaultSharedLimit = 49152;  // above it the launch opts in first

// Caller's device number -> {device handle, retained primary context}.
using ContextMap = std::unordered_map<int, std::pair<cuda_dl::device_t, cuda_dl::context_t>>;

ContextMap& context_map() {
  static ContextMap contexts;
  return contexts;
}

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
  set_current_device_ordinal(dev_id);
  return it->second.first;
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
