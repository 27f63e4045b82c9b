// What the stand-in reads from a module image without running it: whether it is a cubin (ELF)
// or PTX text, the kernels it exports, and for PTX the architecture it targets.
#pragma once

#include <string>
#include <vector>

#include "cuda/driver_types.h"

namespace wispen::cuda_standin {

struct ImageListing {
  cuda_dl::result_t error = 0;       // non-zero when the image is not a loadable module
  bool cubin = false;                // ELF image rather than PTX text
  std::vector<std::string> kernels;  // exported kernel names
  int ptx_target = 0;                // ".target sm_XY" of PTX as XY, 0 when absent
};

// Lists an image as cuModuleLoadData receives it (no size: ELF headers size a cubin, PTX ends
// at its NUL).
ImageListing list_image_kernels(const void* image);

}  // namespace wispen::cuda_standin
