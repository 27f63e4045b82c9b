// Cepstra on the CPU: the DCT (with lifter, as the plan holds it) of the dB mel spectrogram of
// the power spectrum, 10 log10(mel + eps), optionally clamped per signal to its peak minus
// top_db; and the gradient of the cepstra with respect to the signal.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/framed/plan_registry.h"

namespace wispen {

// x: B rows of L samples; dct: n_out x n_bands, row-major; out: [B, frames, n_out],
// frame-major. top_db >= 0 clamps, a negative or NaN top_db does not.
template <class Real>
void cepstra_kernel(const Real* x, std::int64_t batch, std::int64_t length, const Real* window,
                    const std::vector<SparseBand<Real>>& bands, std::int32_t n_fft,
                    std::int32_t hop, bool center, const Real* dct, std::int32_t n_out,
                    double top_db, double eps, Real* out);

// The signal gradient [B, L] for a cotangent cot [B, n_out, frames], band-major. A clamped
// value moves only with its signal's peak (the first maximum): its cotangent goes to the peak.
template <class Real>
void cepstra_adjoint_kernel(const Real* cot, const Real* x, std::int64_t batch, std::int64_t length,
                            const Real* window, const std::vector<SparseBand<Real>>& bands,
                            std::int32_t n_fft, std::int32_t hop, bool center, const Real* dct,
                            std::int32_t n_out, double top_db, double eps, Real* out);

}  // namespace wispen
