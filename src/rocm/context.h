// Device selection, limits, the checked kernel launch, the 2-D copy and the architecture text
// for the HIP runtime. HIP selects devices per thread (hipSetDevice), so `ensure_device` keeps no
// contexts; it selects the device again at every call. `runtime_mutex` guards all runtime state
// of the GPU layer, as in the CUDA backend.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "rocm/gpu_types.h"

namespace wispen {

// The process-wide recursive mutex of the GPU runtime; never destroyed. Lock order: this
// first, then the hipRTC mutex or one pool mutex.
std::recursive_mutex& runtime_mutex();

// Whether a usable HIP runtime with at least one device exists; asked once per process (the
// answer, also a no, is kept even when a runtime turns up later). Never throws.
bool available();

// Selects device `dev_id` on this thread and returns it. Throws std::runtime_error "no HIP
// device available" without a usable device, and the checked-call error of src/rocm/context
// when the runtime refuses the ordinal.
device_handle_t ensure_device(int dev_id);

// The ordinal that ensure_device last selected on this thread, or -1 before its first success
// here. Kept per thread so that per-device caches find their entry without a runtime call.
int current_device_ordinal() noexcept;

// The device's opt-in shared memory per block (attribute 74), asked at every call; 49152 when
// the query fails or reports nothing.
int max_shared_per_block(device_handle_t dev);

// Throws std::invalid_argument `name` + " exceeds the device shared-memory limit" when `bytes`
// is above max_shared_per_block(dev).
void check_shared_limit(std::uint64_t bytes, device_handle_t dev, const char* name);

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
