// The multirate constant-Q transform: at every level of the decimation cascade, each octave
// bank of that level is applied to the real spectra of unwindowed frames of the level signal
// (frame t starts n_fft/2 samples before t·hop, zeros outside the signal), then the signal is
// halved for the next level. Also the variant that folds the magnitudes into chroma classes.
#pragma once

#include <cstdint>

#include "common/modes/output_kind.h"
#include "engine/cqt/cqt_banks.h"

namespace wispen {

// out: [B, n_bins, frames] of the output kind (complex: interleaved pairs, 2·B·n_bins·frames
// values). Every octave's bin0 + n_rows <= n_bins. Where octaves cover the same bin the one
// applied last (higher level, then later in the list) gives the value; bins that no octave
// covers are zero.
template <class Real>
void cqt_kernel(const Real* x, std::int64_t B, std::int64_t L, const CqtCascade<Real>& cascade,
                std::int64_t frames, std::int32_t n_bins, OutputKind kind, Real eps, Real* out);

// Adds |Q[b, k, t]| into out[(classes[k] + n_chroma·b)·frames + t] for every bin k an octave
// covers (overlapping octaves both add); the caller clears out.
template <class Real>
void cqt_octaves(const Real* x, std::int64_t B, std::int64_t L, const CqtCascade<Real>& cascade,
                 std::int64_t frames, const std::int64_t* classes, std::int32_t n_chroma,
                 Real* out);

// The octave index each output bin takes its value from in cqt_kernel (-1: none), n_bins long.
template <class Real>
void cqt_bin_owners(const CqtCascade<Real>& cascade, std::int32_t n_bins, std::int32_t* owner);

}  // namespace wispen
