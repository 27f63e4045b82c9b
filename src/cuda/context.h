// Device selection and the checked kernel launch. Every GPU operation starts with
// `ensure_device`, which makes the device's retained primary context current on the calling
// thread, and starts its kernels with `launch_kernel`, which refuses launches the hardware
// cannot take with a message naming the kernel instead of an opaque driver error. The runtime
// mutex, availability and shared-memory limits are the ones both backends share.
#pragma once

#include <cstdint>

#include "cuda/gpu_types.h"
#include "cuda_like/backend/runtime_state.h"

namespace wispen {

// Makes device `dev_id` (an ordinal) current on this thread through its primary context,
// retained at its first selection, and returns its device handle. Throws std::runtime_error
// "no CUDA device available" without a usable device, and the checked-call error of
// src/cuda/context when the driver refuses the ordinal.
device_handle_t ensure_device(int dev_id);

// Launches `fn` on a gx x gy grid of `block`-thread blocks with `shared` bytes of dynamic
// shared memory. Refuses gy > 65535 (`name` + ": batch exceeds grid.y limit") and sets the
// function's dynamic shared-memory attribute first when `shared` exceeds 48 KiB (`name` +
// ": shared memory exceeds the device limit" when refused); nothing is enqueued on either
// refusal. Takes no lock; the caller selected the device on this thread. Returns 0.
gpu_result_t launch_kernel(kernel_function_t fn, std::uint32_t gx, std::uint32_t gy,
                           std::uint32_t block, std::uint32_t shared, void** args, const char* name,
                           stream_t stream);

}  // namespace wispen
