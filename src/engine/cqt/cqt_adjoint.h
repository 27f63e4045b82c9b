// The gradient of the constant-Q transform with respect to its signal: the levels are walked
// from the top down; at each level every octave's cotangent goes back through the transposed
// band dot, the transposed real FFT and the transposed framing (block by block over the padded
// level signal), and the level's sum is carried down through the transposed decimator.
//
// The adjoint is the transpose of cqt_kernel as it runs: every octave of a level contributes,
// and where octaves cover the same bin only the octave whose values the forward kept (the one
// applied last) receives that bin's cotangent. With a class table (the chroma adjoint) the
// forward adds overlapping octaves, so each of them receives its share.
#pragma once

#include <cstdint>

#include "common/modes/output_kind.h"
#include "engine/cqt/cqt_banks.h"

namespace wispen {

// Optional remapping of the cotangent for the chroma adjoint: bin k of frame t of row b reads
// g[(b·n_classes + classes[k])·frames + t], divided by divisor[b·frames + t] when one is
// given. Only for the real output kinds.
template <class Real>
struct CqtClassRemap {
  const std::int64_t* classes = nullptr;
  std::int32_t n_classes = 0;
  const Real* divisor = nullptr;
};

// gx (B × L, every element written) := the vector-Jacobian product of cqt_kernel at x for the
// cotangent g ([B, n_bins, frames], complex pairs for the complex kind, or the remapped layout).
// x is read only for the real kinds.
template <class Real>
void cqt_adjoint_kernel(const Real* x, const Real* g, std::int64_t B, std::int64_t L,
                        const CqtCascade<Real>& cascade, std::int32_t n_bins, std::int64_t frames,
                        OutputKind kind, Real eps, Real* gx, const CqtClassRemap<Real>& remap = {});

}  // namespace wispen
