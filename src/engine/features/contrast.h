// Spectral contrast of a magnitude plane: for every row (one spectrum) and band, the mean of
// the band's q largest values (peak) against the mean of its q smallest (valley), as a plain
// difference or a difference of decibels; and the gradient of those contrasts. Bands come from
// an edge table (n_bands + 1 bin indices) and a count table (q per band) that the caller has
// checked: 0 <= edges[j] <= edges[j+1] <= bins and 1 <= counts[j] <= edges[j+1] - edges[j].
#pragma once

#include <cstdint>

namespace wispen {

template <typename Real>
struct ContrastBands {
  const std::int32_t* edges;
  const std::int32_t* counts;
  std::int32_t n_bands;
  Real amin;  // floor of peak and valley before the logarithm
  bool linear;
};

// out (rows x n_bands) := the contrasts of rows 0..rows-1 of x (rows of `bins` values).
template <typename Real>
void contrast_plane(const Real* x, std::int64_t rows, std::int32_t bins,
                    const ContrastBands<Real>& bands, Real* out);

// grad (rows x bins) := the gradient of sum g * contrast. Among equal values the valley takes
// the lowest bin indices and the peak the highest.
template <typename Real>
void contrast_plane_adjoint(const Real* g, const Real* x, std::int64_t rows, std::int32_t bins,
                            const ContrastBands<Real>& bands, Real* grad);

}  // namespace wispen
