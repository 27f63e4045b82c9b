// The IIR filter on the GPU: y[t] = sum b[i]·x[t-i] - sum a[j]·y[t-1-j] along every row, one
// thread block per row, the row split between the block's threads and joined by a scan over the
// filter state with the companion-matrix powers of a packed coefficient block (made once per
// filter by lfilter_pack_core). Both calls only enqueue on the caller's device and stream.
//
// Refused before any device work (std::invalid_argument): p < 1 or m1 < 1 ("lfilter: p and m1
// must be at least 1"), threads outside 1 .. 256 or seq other than 16 (a packed block holds the
// powers for exactly those), negative rows or n. A history or state left at 0 (address 0) counts
// as zeros: a zeroed device block stands in for it.
#pragma once

#include <cstdint>

#include "gpu_backend.h"

namespace wispen {

// cf (m1 + p + 8·p² values) from b (m1 values) and a (p values; the leading 1 is implied).
template <typename Real>
void lfilter_pack_core(devptr_t b, devptr_t a, devptr_t cf, std::int32_t p, std::int32_t m1,
                       std::int32_t device, stream_t stream);

// y (rows × n) = the filter of cf over x (rows × n). With hzi, every row starts from its input
// history xh (m1 - 1 values, oldest first) and output state zy (p values, newest first).
template <typename Real>
void lfilter_core(devptr_t x, devptr_t y, devptr_t cf, devptr_t xh, devptr_t zy, bool hzi,
                  std::int64_t rows, std::int64_t n, std::int32_t p, std::int32_t m1,
                  std::int32_t device, stream_t stream, std::int32_t threads, std::int32_t seq);

// The launch argument checks of lfilter_core (also run by the staged form before its uploads).
void check_lfilter_shape(std::int32_t p, std::int32_t m1, std::int32_t threads, std::int32_t seq);

}  // namespace wispen
