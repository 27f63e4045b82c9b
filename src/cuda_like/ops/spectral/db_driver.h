// The decibel conversion on the GPU, its gradient and its inverse, each one kernel launch on
// device memory enqueued on the caller's device and stream (nothing waits, nothing is allocated
// or copied). Rows of n values: d = mul·log10(max(S, amin)) − cref, and with hastop every value
// below the row's peak − topdb raised to that floor. The instances are double (Real = double)
// and float (Real = float); the caller's doubles reach the kernels as Real.
//
// Empty calls (items, n or total 0) launch nothing. Refused before any device work
// (std::invalid_argument): negative items, n or total. Rows go out in launches of at most
// 65535 blocks; the inverse in launches of at most 2^31 − 1 blocks of 256 values.
#pragma once

#include <cstdint>

#include "gpu_backend.h"

namespace wispen {

// out (items × n) = the dB values of s (items × n).
template <typename Real>
void db_core(devptr_t s, devptr_t out, std::int64_t items, std::int64_t n, double mul, double amin,
             double cref, double topdb, bool hastop, std::int32_t device, stream_t stream);

// gs (items × n) = the gradient of the dB values of s with respect to s, for the incoming
// gradient g (items × n).
template <typename Real>
void db_adjoint_core(devptr_t s, devptr_t g, devptr_t gs, std::int64_t items, std::int64_t n,
                     double mul, double amin, double topdb, bool hastop, std::int32_t device,
                     stream_t stream);

// out (total values) = ref·10^(d / mul).
template <typename Real>
void db_inv_core(devptr_t d, devptr_t out, std::int64_t total, double mul, double ref,
                 std::int32_t device, stream_t stream);

}  // namespace wispen
