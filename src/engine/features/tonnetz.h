// Tonnetz: every frame of a 12-class chroma projected onto six tonal-centroid coordinates
// (fifths, minor thirds, major thirds, each as sine and cosine) and divided by the frame's
// chroma sum; and the exact gradient. Frames are contiguous: class c of frame i at 12 i + c,
// coordinate r at 6 i + r.
#pragma once

#include <cstdint>

namespace wispen {

// The 6 x 12 basis, every entry the exact value rounded to double (0 is +0.0).
extern const double tonnetz_basis[6][12];

// y (frames x 6) := basis x / sum x per frame, 0 when the sum is not positive.
template <typename Real>
void tonnetz(const Real* x, std::int64_t frames, Real* y);

// dx (frames x 12) := gradient of sum g * y; 0 for frames whose sum is not positive.
template <typename Real>
void tonnetz_adjoint(const Real* g, const Real* x, std::int64_t frames, Real* dx);

}  // namespace wispen
