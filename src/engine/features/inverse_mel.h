// Inverse mel scale: every frame of a mel plane multiplied by a (n_out x n_mels) table, with
// an optional clamp of negative results to zero; and the gradient with respect to the plane.
// Planes are row-major (batch, band, frame) with frames fastest.
#pragma once

#include <cstdint>

namespace wispen {

// y[b, r, t] := sum_m W[r, m] x[b, m, t], then with `clamp` every value below 0 set to 0.
template <typename Real>
void inverse_mel(const Real* x, const Real* W, Real* y, std::int64_t B, std::int64_t T,
                 std::int32_t n_mels, std::int32_t n_out, bool clamp);

// dx[b, m, t] := sum_r W[r, m] z[b, r, t], z being g where the unclamped forward value is not
// negative (all of g without clamp) and 0 elsewhere.
template <typename Real>
void inverse_mel_adjoint(const Real* g, const Real* x, const Real* W, Real* dx, std::int64_t B,
                         std::int64_t T, std::int32_t n_mels, std::int32_t n_out, bool clamp);

}  // namespace wispen
