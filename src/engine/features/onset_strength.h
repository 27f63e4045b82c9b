// Onset strength of a spectrogram laid out frame by frame (the K bins of frame t of row b
// contiguous at (b F + t) K): the mean over the bins of the positive part of the difference to
// the previous frame, 0 for the first frame of a row; and its gradient.
#pragma once

#include <cstdint>

namespace wispen {

// y[b, t] for B rows of F >= 1 frames of K >= 1 bins.
template <typename Real>
void onset_strength(const Real* S, std::int64_t B, std::int32_t K, std::int64_t F, Real* y);

// dS := gradient of sum g * y; a zero difference passes no gradient.
template <typename Real>
void onset_strength_adjoint(const Real* g, const Real* S, std::int64_t B, std::int32_t K,
                            std::int64_t F, Real* dS);

}  // namespace wispen
