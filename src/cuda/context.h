// Device selection and the checked kernel launch. Every GPU operation starts with
// `ensure_device`, which makes the device's retained primary context current on the calling
// thread, and starts its kernels with `launch_kernel`, which refuses launches the hardware
// cannot take with a message naming the kernel instead of an opaque driver error.
// `runtime_mutex` guards all runtime state of the GPU layer (this file's, the compile caches',
// the table caches' and the tuning state's); it is recursive because a kernel lookup runs
// source generation and compilation under it, and those may select devices or build tables.
#pragma once

#include <cstdint>
#include <mutex>

#include "cuda/gpu_types.h"

namespace wispen {

// The process-wide recursive mutex of the GPU runtime; usable from any static initialiser and
// never destroyed. Lock order: this first, then the NVRTC mutex or one pool mutex.
std::recursive_mutex& runtime_mutex();

// Whether a usable CUDA driver with at least one device exists; asked once per process (the
// answer, also a no, is kept). Never throws.
bool available();

// Makes device `dev_id` (an ordinal) current on this thread through its primary context,
// retained at its first selection, and returns its device handle. Throws std::runtime_error
// "no CUDA device available" without a usable device, and the checked-call error of
// src/cuda/context when the driver refuses the ordinal.
device_handle_t ensure_device(int dev_id);

// The ordinal that ensure_device last made current on this thread, or -1 before its first
// success here. Kept per thread so that per-device caches find their entry without a driver call.
int current_device_ordinal() noexcept;

// The device's opt-in dynamic shared memory per block, asked at every call; 49152 when the
// query fails or reports nothing.
int max_shared_per_block(device_handle_t dev);

// Throws std::invalid_argument `name` + " exceeds the device shared-memory limit" when `bytes`
// is above max_shared_per_block(dev).
void check_shared_limit(std::uint64_t bytes, device_handle_t dev, const char* name);

// Launches `fn` on a gx x gy grid of `block`-thread blocks with `shared` bytes of dynamic
// shared memory. Refuses gy > 65535 (`name` + ": batch exceeds grid.y limit") and sets the
// function's dynamic shared-memory attribute first when `shared` exceeds 48 KiB (`name` +
// ": shared memory exceeds the device limit" when refused); nothing is enqueued on either
// refusal. Takes no lock; the caller selected the device on this thread. Returns 0.
gpu_result_t launch_kernel(kernel_function_t fn, std::uint32_t gx, std::uint32_t gy,
                           std::uint32_t block, std::uint32_t shared, void** args, const char* name,
                           stream_t stream);

}  // namespace wispen
