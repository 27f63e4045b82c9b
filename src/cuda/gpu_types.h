// The backend-neutral names of the GPU layer for the CUDA build. The shared operation code is
// compiled once against this backend and once against the HIP one, and names device addresses,
// streams, kernels and devices only through these aliases.
#pragma once

#include "cuda/driver_types.h"

namespace wispen {

using devptr_t = cuda_dl::devptr_t;          // device address
using stream_t = cuda_dl::stream_t;          // stream; null is the default stream
using event_t = cuda_dl::event_t;            // timing event
using graph_t = cuda_dl::graph_t;            // captured graph
using graph_exec_t = cuda_dl::graph_exec_t;  // executable graph
using gpu_result_t = cuda_dl::result_t;      // driver result, 0 is success
using kernel_function_t = cuda_dl::function_t;
using device_handle_t = cuda_dl::device_t;  // what ensure_device returns
using copy2d_t = cuda_dl::Memcpy2D;         // record of a 2-D copy (memcpy2DAsync)
inline constexpr auto kDeviceMemoryType = cuda_dl::CU_MEMORYTYPE_DEVICE;  // copy2d_t side kind

}  // namespace wispen
