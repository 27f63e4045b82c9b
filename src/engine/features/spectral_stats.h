// Per-frame statistics of a magnitude plane: centroid, bandwidth, flatness and rolloff, and the
// gradients of the first three. The plane is a sequence of rows (one spectrum per batch entry
// and frame) of `bins` contiguous values; each statistic reduces one row to one value. Sums run
// in fixed blocked orders (four double or eight float lanes), so results do not depend on the
// thread count.
#pragma once

#include <cstdint>

namespace wispen {

// Statistic codes as the FFI attribute `stat` carries them.
enum class SpectralStat : std::int32_t {
  kCentroid = 0,
  kBandwidth = 1,
  kFlatness = 2,
  kRolloff = 3
};

template <typename Real>
struct SpectralParams {
  SpectralStat stat;
  Real fstep;  // frequency step between bins
  Real p;      // bandwidth exponent
  Real amin;   // floor of the power in the flatness
  Real roll;   // rolloff fraction (forward only)
};

// out[i] := the statistic of row i of x, for rows 0..rows-1 of `bins` >= 1 values.
template <typename Real>
void spectral_plane(const Real* x, std::int64_t rows, std::int32_t bins,
                    const SpectralParams<Real>& params, Real* out);

// grad (rows x bins) := g[i] times the gradient of the statistic of row i (centroid, bandwidth
// or flatness).
template <typename Real>
void spectral_plane_adjoint(const Real* g, const Real* x, std::int64_t rows, std::int32_t bins,
                            const SpectralParams<Real>& params, Real* grad);

// Natural logarithm of one float by the single-precision Cephes polynomial for positive normal
// finite values; every other value gets the library logf, so lanes and tail agree on 0,
// negatives, subnormals, infinities and NaN.
float lane_logf(float v);

}  // namespace wispen
