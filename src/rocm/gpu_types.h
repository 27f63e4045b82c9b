// The backend-neutral names of the GPU layer for the HIP build (the CUDA backend's header of
// the same name gives the CUDA meanings).
#pragma once

#include "rocm/hip_types.h"

namespace wispen {

using devptr_t = hip_dl::devptr_t;          // device address
using stream_t = hip_dl::stream_t;          // stream; null is the default stream
using event_t = hip_dl::event_t;            // timing event
using graph_t = hip_dl::graph_t;            // captured graph
using graph_exec_t = hip_dl::graph_exec_t;  // executable graph
using gpu_result_t = hip_dl::result_t;      // runtime result, 0 is success
using kernel_function_t = hip_dl::function_t;
using device_handle_t = hip_dl::device_t;  // what ensure_device returns: the ordinal
using copy2d_t = hip_dl::Memcpy2D;         // record of a 2-D copy (memcpy2DAsync)
inline constexpr auto kDeviceMemoryType = hip_dl::HIP_MEMORY_TYPE_DEVICE;  // copy2d_t side kind

}  // namespace wispen
