// The spectral statistics of magnitude planes on the GPU (centroid, bandwidth, flatness,
// rolloff: stat 0 .. 3) and their gradient, each one kernel launch per group of at most 65535
// rows on device memory, enqueued on the caller's device and stream (nothing is allocated,
// copied or waited for). The plane holds rows of n bins, bins contiguous; the reduction writes
// one value per row, the gradient overwrites gm (the plane's layout) with the derivative of each
// row's statistic times gy[row]. The instances are double (Real = double) and float (Real =
// float, with half storage of the plane and the output when `half` is set); the caller's doubles
// reach the kernels as Real.
//
// Refused before any device work (std::invalid_argument): stat outside 0 .. 3 ("spectral: stat
// must be in [0,3]"), a gradient stat outside 0 .. 2 ("spectral adjoint: stat must be in
// [0,2]": the rolloff has none), negative rows or n, and rows of no bins. No rows: no launch.
#pragma once

#include <cstdint>

#include "gpu_backend.h"

namespace wispen {

// out (rows values) = the statistic `stat` of every row of m (rows × n).
template <typename Real>
void spectral_reduce_launch(devptr_t m, devptr_t out, std::int64_t rows, std::int64_t n,
                            std::int32_t stat, double fstep, double p, double amin, double roll,
                            bool half, std::int32_t device, stream_t stream);

// gm (rows × n) = gy[row] times the derivative of the statistic of each row of m.
template <typename Real>
void spectral_adjoint_launch(devptr_t m, devptr_t gy, devptr_t gm, std::int64_t rows,
                             std::int64_t n, std::int32_t stat, double fstep, double p, double amin,
                             std::int32_t device, stream_t stream);

}  // namespace wispen
