// The kernel table of a PTX module: entry names, launch bounds (.maxntid, .minnctapersm),
// parameter sizes and statically declared shared memory, as the device compiler emitted them.
#ifndef WISPEN_TESTS_TOOLS_NVRTC_STANDIN_PTX_KERNELS_H
#define WISPEN_TESTS_TOOLS_NVRTC_STANDIN_PTX_KERNELS_H

#include <string>
#include <vector>

#include "kernel_exec/image_format.h"

namespace wispen::nvrtc_standin {

std::vector<kernel_exec::KernelEntry> kernels_of_ptx(const std::string& ptx);

}  // namespace wispen::nvrtc_standin

#endif
