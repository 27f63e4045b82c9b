// What both backends keep alike about the GPU runtime: its mutex, whether any device exists, the
// device this thread selected last and the shared-memory limit of a device. Each backend's
// context.h adds device selection and the checked launch on top. `runtime_mutex` guards all
// runtime state of the GPU layer (device selection's, the compile caches', the table caches' and
// the tuning state's); it is recursive because a kernel lookup runs source generation and
// compilation under it, and those may select devices or build tables.
#pragma once

#include <cstdint>
#include <mutex>

#include "gpu_types.h"

namespace wispen {

// The process-wide recursive mutex of the GPU runtime; usable from any static initialiser and
// never destroyed. Lock order: this first, then the compiler's mutex or one pool mutex.
std::recursive_mutex& runtime_mutex();

// Whether a usable driver (runtime) library with at least one device exists; asked once per
// process (the answer, also a no, is kept even when a library turns up later). Never throws.
bool available();

// The ordinal that ensure_device last selected on this thread, or -1 before its first success
// here. Kept per thread so that per-device caches find their entry without a driver call.
int current_device_ordinal() noexcept;

// Records `dev_id` as this thread's current ordinal; ensure_device's last step.
void set_current_device_ordinal(int dev_id) noexcept;

// The device's opt-in dynamic shared memory per block, asked at every call; 49152 when the
// query fails or reports nothing.
int max_shared_per_block(device_handle_t dev);

// Throws std::invalid_argument `name` + " exceeds the device shared-memory limit" when `bytes`
// is above max_shared_per_block(dev).
void check_shared_limit(std::uint64_t bytes, device_handle_t dev, const char* name);

}  // namespace wispen
