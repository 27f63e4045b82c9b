// The CUDA toolkit include directory handed to NVRTC ("-I<dir>"): generated kernels include
// toolkit headers such as the half-precision one, which NVRTC does not ship inside itself.
#pragma once

#include <string>

namespace wispen::cuda_dl {

// The include directory, first rule that applies: $WISPEN_CUDA_HOME/include; with NVRTC's
// version X.Y known, $CUDA_PATH_VX_Y/include, else /usr/local/cuda-X.Y/include when it exists;
// $CUDA_PATH/include; $CUDA_HOME/include; the versioned directory even when missing;
// /usr/local/cuda/include. Environment values are used as they stand; nothing is cached.
// Throws std::filesystem::filesystem_error when testing the versioned directory fails for a
// reason other than its absence.
std::string nvrtc_include_dir();

}  // namespace wispen::cuda_dl
