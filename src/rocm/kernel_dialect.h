// The dialect object this backend's kernel generators write with, under the backend-neutral
// name the shared GPU layer includes by its bare name (as it does gpu_backend.h).
#pragma once

#include "codegen/hip_backend.h"

namespace wispen {

inline const codegen::Backend& kernel_dialect() {
  return codegen::hip_backend();
}

}  // namespace wispen
