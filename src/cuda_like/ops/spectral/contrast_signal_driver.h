// Spectral contrast straight from a signal on the GPU: one fused STFT kernel whose epilogue
// sorts every band of every frame's magnitude spectrum in shared memory and writes the n_bands
// contrasts of frame t of row b at out[(b·frames + t)·n_bands + k], without the spectrogram.
// The route declines (returns false, nothing enqueued) when n_fft is not a power of two, when
// the frame plan needs the four-step core, or when one frame per block with its sort buffer does
// not fit the device's opt-in shared memory; the caller then takes the STFT magnitude and the
// plane reduction (contrast_driver.h).
//
// Refused before any device work (std::invalid_argument): band tables that do not rise within
// [0, n_fft/2 + 1] or counts outside [1, band width] (the texts of contrast_driver.h), a
// negative batch, the frame-count refusals of padded_frame_count ("stft" op word); and batches
// past the grid's y limit ("wispen_stft: batch exceeds grid.y limit", on the 64-bit count).
// No rows: nothing is enqueued and the call counts as served.
#pragma once

#include <cstdint>

#include "cuda_like/ops/window_tables.h"
#include "gpu_backend.h"

namespace wispen {

// The fused kernel with a checked device band table (edges, counts) of block width `width`.
template <typename Real>
bool contrast_signal_launch(devptr_t x, devptr_t out, std::int64_t batch, std::int64_t length,
                            std::int32_t n_fft, std::int32_t hop, bool center, devptr_t edges,
                            devptr_t counts, std::int32_t n_bands, std::int32_t width, double amin,
                            bool linear, const WindowArg& window, std::int32_t device,
                            stream_t stream);

// The fused route from a host band table: checks it, fetches its device copy and width.
template <typename Real>
bool contrast_signal(devptr_t x, devptr_t out, std::int64_t batch, std::int64_t length,
                     std::int32_t n_fft, std::int32_t hop, bool center, const std::int32_t* bt,
                     const std::int32_t* bq, std::int32_t n_bands, double amin, bool linear,
                     const WindowArg& window, std::int32_t device, stream_t stream);

}  // namespace wispen
