// Device selection, the checked kernel launch, the 2-D copy and the architecture text for the
// HIP runtime. HIP selects devices per thread (hipSetDevice), so `ensure_device` keeps no
// contexts; it selects the device again at every call. The runtime mutex, availability and
// shared-memory limits are the ones both backends share.
#pragma once

#include <cstdint>
#include <string>

#include "cuda_like/backend/runtime_state.h"
#include "rocm/gpu_types.h"

namespace wispen {

// Selects device `dev_id` on this thread and returns it. Throws std::runtime_error "no HIP
// device available" without a usable device, and the checked-call error of src/rocm/context
// when the runtime refuses the ordinal.
device_handle_t ensure_device(int dev_id);

// Launches `fn` on a gx x gy grid of `block`-thread blocks with `shared` bytes of dynamic shared
// memory; refuses gy > 65535 (`name` + ": batch exceeds grid.y limit") before any runtime call.
// HIP has no opt-in step: a shared size the device cannot grant fails in the launch check.
// Takes no lock. Returns 0.
gpu_result_t launch_kernel(kernel_function_t fn, std::uint32_t gx, std::uint32_t gy,
                           std::uint32_t block, std::uint32_t shared, void** args, const char* name,
                           stream_t stream);

// Enqueues the 2-D copy `copy` through the runtime's parameter record (memory kinds other than
// device become host); returns the runtime's result for the caller to check.
gpu_result_t memcpy2DAsync(const copy2d_t* copy, stream_t stream);

// The device's architecture name up to its first ":" ("gfx90a" of "gfx90a:sramecc+:xnack-");
// empty when the properties query fails.
std::string device_arch_string(device_handle_t dev);

}  // namespace wispen
