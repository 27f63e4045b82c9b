// The spectral statistic straight from a signal on the GPU: one fused STFT kernel whose epilogue
// reduces every frame's magnitude spectrum to its centroid, bandwidth, flatness or rolloff
// (stat 0 .. 3) and writes one value per (row, frame) at out[b·frames + t], without the
// spectrogram. The route declines (returns false, nothing enqueued) when n_fft is not a power of
// two, when the frame plan needs the four-step core, or when one frame per block does not fit
// the device's opt-in shared memory; the caller then takes the STFT magnitude and the plane
// reduction (spectral_driver.h).
//
// Refused before any device work (std::invalid_argument): stat outside 0 .. 3 ("spectral: stat
// must be in [0,3]"), a negative batch, the frame-count refusals of padded_frame_count ("stft"
// op word, signals past 32-bit lengths among them); and batches past the grid's y limit
// ("wispen_stft: batch exceeds grid.y limit", checked on the 64-bit count). No rows: nothing is
// enqueued and the call counts as served.
#pragma once

#include <cstdint>

#include "cuda_like/ops/window_tables.h"
#include "gpu_backend.h"

namespace wispen {

template <typename Real>
bool spectral_signal_core(devptr_t x, devptr_t out, std::int64_t batch, std::int64_t length,
                          std::int32_t n_fft, std::int32_t hop, bool center, std::int32_t stat,
                          double fstep, double p, double amin, double roll, const WindowArg& window,
                          std::int32_t device, stream_t stream);

}  // namespace wispen
