// The seam between the stand-in driver and whatever runs kernels. The driver keeps handles,
// memory, streams, graphs and checks; a ModuleExecutor turns an image handed to
// cuModuleLoadData into a LoadedModule, and cuLaunchKernel hands every checked launch to that
// module. Device memory is ordinary host memory, so a device address is a usable pointer.
// The default executor runs kernel images of the stand-in NVRTC and refuses other images; tests
// install executors of their own with cuda_standin_install_executor.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cuda/driver_types.h"
#include "standin_control.h"

namespace wispen::cuda_standin {

struct Dim3 {
  unsigned x = 1, y = 1, z = 1;
};

// One launch that passed the driver's checks.
struct KernelLaunch {
  std::string_view kernel;  // the name the function was looked up by
  Dim3 grid;
  Dim3 block;
  unsigned shared_bytes = 0;
  cuda_dl::stream_t stream = nullptr;  // the stream the work runs on (graph replays: the graph's)
  void** args = nullptr;               // pointers to the kernel's arguments, in parameter order
  int device = 0;                      // ordinal of the current device
  // Counting mode: the byte extent of each pointer parameter from its value (0: not counted),
  // and where an executor that counts puts the counts.
  std::vector<std::size_t> extents;
  StandinCounts* counts = nullptr;
};

// Code loaded from one image.
class LoadedModule {
 public:
  virtual ~LoadedModule() = default;
  // Names that cuModuleGetFunction finds.
  virtual std::vector<std::string> kernel_names() const = 0;
  // Byte sizes of the parameters of `kernel`, in order, so that the driver copies argument
  // values when a launch is enqueued or captured; empty when unknown (the caller's argument
  // pointers are then passed through to launch()).
  virtual std::vector<std::size_t> parameter_sizes(std::string_view kernel) const {
    (void)kernel;
    return {};
  }
  // Runs one launch to completion (the stand-in executes every stream in order, at once);
  // returns a driver result code, 0 on success.
  virtual cuda_dl::result_t launch(const KernelLaunch& launch) = 0;
};

class ModuleExecutor {
 public:
  virtual ~ModuleExecutor() = default;
  // Loads `image` exactly as cuModuleLoadData received it (no size: a cubin is sized by its
  // ELF headers, PTX text ends at its NUL) for the device `device`. On failure returns null and
  // stores a driver result code in *result.
  virtual std::unique_ptr<LoadedModule> load(const void* image, int device,
                                             cuda_dl::result_t* result) = 0;
  // Counting mode for modules loaded from now on (cuda_standin_count_launches); executors that
  // cannot count ignore it.
  virtual void count_launches(bool on) { (void)on; }
};

// The listing executor: PTX images export their ".entry" names, cubins the kernels named by
// their ".text.<kernel>" sections; launches do nothing and succeed.
std::unique_ptr<ModuleExecutor> make_listing_executor();

// The executor for images the kernel executor does not take: refuses them with
// CUDA_ERROR_INVALID_IMAGE, or lists them (as above) while cuda_standin_list_foreign_images is on.
std::unique_ptr<ModuleExecutor> make_foreign_image_executor();

}  // namespace wispen::cuda_standin
