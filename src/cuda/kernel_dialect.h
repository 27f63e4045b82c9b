// The dialect object this backend's kernel generators write with, under a backend-neutral name:
// the shared GPU layer includes this header by its bare name, as it does gpu_backend.h.
#pragma once

#include "codegen/cuda_backend.h"

namespace wispen {

inline const codegen::Backend& kernel_dialect() {
  return codegen::cuda_backend();
}

}  // namespace wispen
