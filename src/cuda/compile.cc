/*
 * Turns kernel source into a callable driver function by trying the cheapest route first: the
 * in-memory cache, then a file on disk, then an NVRTC compile. A function found by either slower
 * route is recorded in memory under a key of device, name and source, so a repeated request ends
 * at the first lookup. Failures throw before that record is made, so a later call tries again.
 */
#include "cuda/compile.h"

#include <mutex>
#include <stdexcept>

#include "cuda/context.h"
#include "cuda/driver_api.h"
#include "cuda/kernel_disk_cache.h"
#include "cuda/nvrtc_api.h"
#include "cuda/nvrtc_compile.h"
#include "cuda_like/backend/gpu_error.h"

namespace wispen {
namespace {

using cuda_dl::CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR;
using cuda_dl::CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR;

constexpr const char* kCompileFile = "src/cuda/compile";
// Source lines of this file quoted by its checked-call errors.
constexpr int kMajorLine = 63;
constexpr int kMinorLine = 64;
constexpr int kVersionLine = 69;
constexpr int kGetFunctionLine = 137;

}  // namespace

kernel_function_t compile_and_load(device_handle_t dev, const std::string& source,
                                   const std::string& name) {
  // Recursive, so a caller that already holds the runtime mutex can enter without deadlocking.
  std::lock_guard<std::recursive_mutex> lock(runtime_mutex());
  const std::string cache_key = compile_cache_key(dev, name, source);
  if (kernel_function_t fn = compiled_kernel(cache_key)) return fn;

  int major = 0, minor = 0;
  // The checked calls are quoted in their messages as written: keep each on one line.
  // clang-format off
  WISPEN_CHECK_GPU(kCompileFile, kMajorLine, ::wispen::cuda_dl::api().DeviceGetAttribute(&major, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR, dev));
  WISPEN_CHECK_GPU(kCompileFile, kMinorLine, ::wispen::cuda_dl::api().DeviceGetAttribute(&minor, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR, dev));
  // clang-format on
  const cuda_dl::NvrtcApi& nv = cuda_dl::require_nvrtc();
  const bool cubin = cuda_dl::nvrtc_cubin_mode(nv);
  int nvrtc_major = 0, nvrtc_minor = 0;
  WISPEN_CHECK_RTC(kVersionLine, nv.Version(&nvrtc_major, &nvrtc_minor));
  // Capability, NVRTC version and image kind all feed the name, because the same source gives a
  // different image when one of them changes.
  const std::string file = cuda_dl::kernel_cache_file_name(kernel_disk_key(source, name), major,
                                                           minor, nvrtc_major, nvrtc_minor, cubin);

  const DiskKernel disk(file, cubin);
  // Null means no usable disk copy, and control falls through to the compile.
  if (kernel_function_t fn = disk.load(name)) return compile_cache_slot(cache_key) = fn;
  const cuda_dl::KernelImage image = cuda_dl::compile_kernel_image(nv, source, name, major, minor);
  disk.store(image.bytes);

  cuda_dl::module_t mod = nullptr;
  const gpu_result_t loaded = cuda_dl::api().ModuleLoadData(&mod, image.bytes.data());
  // Checked by hand so that the message can describe the image: capability 8.6 reads "sm_86" for a
  // cubin and "compute_86" for PTX.
  if (loaded != 0) {
    throw std::runtime_error(
        "cuModuleLoadData failed for " + name + " (" + std::to_string(image.bytes.size()) +
        "-byte " + (cubin ? "cubin" : "PTX") + " compiled for " + (cubin ? "sm_" : "compute_") +
        std::to_string(major) + std::to_string(minor) + "): " + gpu_error_text(loaded));
  }
  kernel_function_t fn = nullptr;
  WISPEN_CHECK_GPU(kCompileFile, kGetFunctionLine,
                   ::wispen::cuda_dl::api().ModuleGetFunction(&fn, mod, name.c_str()));
  // The module handle is dropped but the module stays loaded: unloading it would leave this cached
  // function dangling.
  compile_cache_slot(cache_key) = fn;
  return fn;
}

}  // namespace wispen
