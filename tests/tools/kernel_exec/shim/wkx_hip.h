// Forced in front of every HIP kernel source the executor compiles. HIP makes the half types
// available without an include and has shuffles without a mask (over the whole 32-lane warp
// here, as the HIP kernels of this project assume 32-lane warps).
#ifndef WISPEN_KERNEL_EXEC_WKX_HIP_H
#define WISPEN_KERNEL_EXEC_WKX_HIP_H
#include "wkx_device.h"
#include "wkx_half.h"

#define __HIPCC__ 1
#define __HIPCC_RTC__ 1

template <class T>
inline T __shfl(T v, int src_lane, int width = warpSize) {
  return __shfl_sync(0xffffffffu, v, src_lane, width);
}
template <class T>
inline T __shfl_up(T v, unsigned delta, int width = warpSize) {
  return __shfl_up_sync(0xffffffffu, v, delta, width);
}
template <class T>
inline T __shfl_down(T v, unsigned delta, int width = warpSize) {
  return __shfl_down_sync(0xffffffffu, v, delta, width);
}
template <class T>
inline T __shfl_xor(T v, int lane_mask, int width = warpSize) {
  return __shfl_xor_sync(0xffffffffu, v, lane_mask, width);
}
#endif
