// Chroma: the constant-Q magnitudes of a signal summed into pitch classes, each frame then
// scaled so that its largest class is 1 (the frame normaliser m = max(1e-30, largest class)).
// Its adjoint holds m constant: it is the gradient of the unnormalised chroma divided by the
// m of the forward pass, with no gradient through the choice of the maximum.
#pragma once

#include <cstdint>

#include "engine/cqt/cqt_banks.h"

namespace wispen {

// The class table of the chroma fold: classes[k] in [0, n_chroma) for every covered bin k.
struct ChromaClasses {
  const std::int64_t* classes = nullptr;
  std::int32_t n_chroma = 0;
};

// out [B, n_chroma, frames] := the normalised chroma of x (B × L). n_bins sizes the chunks.
template <class Real>
void chroma_kernel(const Real* x, std::int64_t B, std::int64_t L, const CqtCascade<Real>& cascade,
                   std::int32_t n_bins, std::int64_t frames, const ChromaClasses& classes,
                   Real* out);

// dx (B × L) := the gradient for the cotangent G [B, n_chroma, frames] with the normaliser held.
template <class Real>
void chroma_adjoint_kernel(const Real* G, const Real* x, std::int64_t B, std::int64_t L,
                           const CqtCascade<Real>& cascade, std::int32_t n_bins,
                           std::int64_t frames, const ChromaClasses& classes, Real* dx);

}  // namespace wispen
