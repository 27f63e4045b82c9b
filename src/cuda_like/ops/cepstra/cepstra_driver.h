// Cepstral coefficients on the GPU: B signals framed, windowed, turned into the dB mel
// spectrogram 10·log10(Σ fb·|X|² + eps) by the mel driver, optionally clamped per signal at its
// peak minus top_db, and multiplied by an orthonormal DCT-II table that carries the lifter.
// Coefficient k of frame t of signal b lands at out[(b·frames + t)·n_out + k]. Everything is
// enqueued on the caller's device and stream.
//
// Without a clamp (a negative or NaN top_db) a small power-of-two problem takes the fused route
// of cepstra_mel_stage.h, one launch. Everything else takes the two-stage route: the mel
// driver's own routes into a work block, then one peak kernel (only with a clamp: top_db >= 0)
// and one DCT kernel with a thread per coefficient.
#pragma once

#include <cstdint>
#include <vector>

#include "cuda_like/ops/mel/filterbank_tables.h"
#include "cuda_like/ops/window_tables.h"
#include "gpu_backend.h"

namespace wispen {

// The n_out × n_mels DCT table: entry (i, j) = s_i·l_i·cos((2j + 1)·i·π / (2·n_mels)), s_0 =
// sqrt(1/n_mels), s_i = sqrt(2/n_mels) otherwise, l_i = 1 + (L/2)·sin(π·(i + 1)/L) for a lifter
// L > 0, else 1; built in double (rounded to float for the float table) and uploaded once per
// process and device under "dct_<n_out>_<n_mels>_<lifter bits>_<element bytes>".
template <typename Real>
devptr_t dct_table(std::int32_t n_out, std::int32_t n_mels, double lifter);

// The host entries of that table in double, row-major.
std::vector<double> dct_matrix(std::int32_t n_out, std::int32_t n_mels, double lifter);

// The second stage: out from the dB mel rows (B·frames rows of n_mels values, frame-major).
template <typename Real>
void cepstra_dct_stage(devptr_t mel, devptr_t out, std::int64_t batch, std::int32_t frames,
                       std::int32_t n_mels, std::int32_t n_out, double lifter, double top_db,
                       std::int32_t device, stream_t stream);

// The whole operation. Refused before any device work (std::invalid_argument): the frame count's
// "mel: ..." errors, then "mel: filterbank bins != n_fft/2+1", n_out below 1 ("cepstra: n_out
// must be at least 1"), a non-finite eps ("cepstra: eps must be finite"), a negative batch
// ("cepstra: batch must be non-negative"). batch 0 enqueues nothing.
template <typename Real>
void cepstra_core(devptr_t x, devptr_t out, std::int64_t batch, std::int64_t length,
                  const FilterBankView& fb, std::int32_t n_fft, std::int32_t hop, bool center,
                  std::int32_t n_out, double lifter, double top_db, double eps,
                  const WindowArg& window, std::int32_t device, stream_t stream);

// The frame count of a call, after the argument checks of cepstra_core (the staged form runs
// them before its uploads).
std::int32_t cepstra_checked_frames(std::int64_t length, const FilterBankView& fb,
                                    std::int32_t n_fft, std::int32_t hop, bool center,
                                    std::int32_t n_out, double eps);

}  // namespace wispen
