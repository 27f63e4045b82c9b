// The compile check of the drivers' text tests: a generated text must compile with the module's
// own NVRTC options for both architectures the tests cover, with nothing in the log.
#pragma once

#include <string>

#include "cuda/nvrtc_api.h"

namespace wispen::test {

struct ArchProblems {
  std::string compute_75;  // "" when the PTX compile succeeded with an empty log
  std::string sm_86;       // the same for the cubin compile
};

// Compiles `source` for compute_75 (on a second thread) and for sm_86 at the same time.
ArchProblems compile_for_both_architectures(const cuda_dl::NvrtcApi& nv, const std::string& source);

}  // namespace wispen::test
