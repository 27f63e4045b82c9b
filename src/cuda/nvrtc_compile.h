// One NVRTC compilation of generated kernel text into a loadable image, with the options every
// kernel of the module is built with. This is the compiler step of the kernel lookup; it touches
// no driver and no cache, so it can run (and be tested) on machines without a GPU.
#pragma once

#include <string>
#include <vector>

#include "cuda/nvrtc_api.h"

namespace wispen::cuda_dl {

// A compiled image exactly as NVRTC produced it.
struct KernelImage {
  std::vector<char> bytes;  // the cubin, or the PTX text with its terminating NUL
  bool cubin = false;       // true: built for "sm_XY"; false: PTX for "compute_XY"
};

// The three compiler options for compute capability major.minor, in order:
// "--gpu-architecture=sm_XY" (or "compute_XY" in PTX mode), "-I<nvrtc_include_dir()>",
// "--std=c++14".
std::vector<std::string> nvrtc_options(bool cubin, int cc_major, int cc_minor);

// Compiles `source` (saved under the program name `name` + ".cu") for the given compute
// capability, in the mode of `nv`. A rejected source throws std::runtime_error
// "wispen kernel compile failed:\n" + the compiler log; a failing NVRTC call throws the
// checked-call error of src/cuda/compile. The program is destroyed on every path.
KernelImage compile_kernel_image(const NvrtcApi& nv, const std::string& source,
                                 const std::string& name, int cc_major, int cc_minor);

}  // namespace wispen::cuda_dl
