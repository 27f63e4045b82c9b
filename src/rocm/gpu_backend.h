// What the shared GPU code uses of the HIP backend, in one header under the name the CUDA
// backend's header has: the type aliases, device selection and the runtime mutex, compilation,
// checked calls and the memory pools. The HIP module's build puts this folder on the include
// path, so shared sources that include "gpu_backend.h" by its bare name compile against HIP.
#pragma once

#include "rocm/compile.h"
#include "rocm/context.h"
#include "rocm/gpu_error.h"
#include "rocm/gpu_types.h"
#include "rocm/memory_pools.h"
