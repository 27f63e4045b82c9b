// Spectral contrast of magnitude planes on the GPU and its gradient, one kernel launch per group
// of at most 65535 rows on device memory, enqueued on the caller's device and stream (nothing is
// allocated, copied or waited for). The plane holds rows of n bins, bins contiguous; the output
// holds n_bands values per row (band contiguous), gy the output's layout and gm the plane's.
// Band k covers bins bt[k] .. bt[k+1] - 1 and averages its q = bq[k] smallest (valley) and
// largest (peak) values; the contrast is peak - valley (linear) or 10·log10 of their ratio with
// both raised to amin. The instances are double (Real = double) and float (Real = float, with
// half storage of the plane and output when `half` is set).
//
// The sort kernels hold the widest band, rounded up to a power of two (the block width, at least
// 2), in shared memory; when that exceeds the device's opt-in shared memory per block the
// histogram kernels (fixed 2112 bytes, selection to the band's range / 65536) run instead.
//
// Refused before any device work (std::invalid_argument): band tables that do not rise within
// [0, n] ("contrast: band edges must rise within [0, bins]"), counts outside [1, band width]
// ("contrast: band counts must be in [1, band width]": empty bands among them), negative rows
// or n, and rows of no bins. No rows or no bands: no launch (the gradient still clears gm).
#pragma once

#include <cstdint>

#include "gpu_backend.h"

namespace wispen {

// The device band table of a checked host table and its block width.
struct ContrastBandTable {
  devptr_t edges = 0;   // n_bands + 1 int32 edges
  devptr_t counts = 0;  // n_bands int32 counts, right after the edges
  std::int32_t width = 2;
};

// Checks bt (n_bands + 1 edges) and bq (n_bands counts) for rows of n bins; throws the texts
// above.
void check_contrast_bands(const std::int32_t* bt, const std::int32_t* bq, std::int32_t n_bands,
                          std::int64_t n);

// The widest band rounded up to a power of two, at least 2.
std::int32_t contrast_block_width(const std::int32_t* bt, std::int32_t n_bands);

// Checks the table for rows of n bins and fetches its device copy (uploaded once per content)
// on the device current on this thread.
ContrastBandTable contrast_device_bands(const std::int32_t* bt, const std::int32_t* bq,
                                        std::int32_t n_bands, std::int64_t n);

// out (rows × n_bands) = the contrasts of every row of m (rows × n), from device edges and
// counts the caller has checked.
template <typename Real>
void contrast_launch(devptr_t m, devptr_t out, std::int64_t rows, std::int64_t n, devptr_t edges,
                     devptr_t counts, std::int32_t n_bands, std::int32_t width, double amin,
                     bool linear, bool half, std::int32_t device, stream_t stream);

// gm (rows × n) = the gradient of Σ gy · contrast with respect to m; gm is cleared first.
template <typename Real>
void contrast_adjoint_launch(devptr_t m, devptr_t gy, devptr_t gm, std::int64_t rows,
                             std::int64_t n, devptr_t edges, devptr_t counts, std::int32_t n_bands,
                             std::int32_t width, double amin, bool linear, std::int32_t device,
                             stream_t stream);

// contrast_launch from a host band table: checks it, fetches its device copy and width.
template <typename Real>
void contrast_reduce(devptr_t m, devptr_t out, std::int64_t rows, std::int64_t n,
                     const std::int32_t* bt, const std::int32_t* bq, std::int32_t n_bands,
                     double amin, bool linear, bool half, std::int32_t device, stream_t stream);

}  // namespace wispen
