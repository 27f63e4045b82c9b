// The two-times decimator of the constant-Q cascade and its exact transpose. The half-band
// filter has 65 taps centred on h[32]; only the centre and the odd taps are non-zero, so an
// output reads the even input under the centre and 32 odd neighbours. Inputs outside a row
// count as zero.
#pragma once

#include <cstdint>

namespace wispen {

// y (rows × (L + 1) / 2) := the decimated rows of x (rows × L):
// y[b, j] = h[32]·x[b, 2j] + Σ_{m<32} h[2m+1]·x[b, 2j + 2m − 31].
template <class Real>
void halve_signal(const Real* x, std::int64_t rows, std::int64_t L, const Real* taps, Real* y);

// dx (rows × L) := the transpose of halve_signal applied to g (rows × (L + 1) / 2); every
// element of dx is assigned.
template <class Real>
void halve_signal_adjoint(const Real* g, std::int64_t rows, std::int64_t L, const Real* taps,
                          Real* dx);

}  // namespace wispen
