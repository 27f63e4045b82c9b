// Root-mean-square level of every frame of every signal row, frames cut as the framed
// spectra cut them (frame_length samples every hop, reflection padding of frame_length / 2
// with center), and its gradient. Callers check the framing: fl >= 1, hop >= 1, a signal long
// enough for it, and y/g of B rows of frames = stft_frame_count(L, fl, hop, center).
#pragma once

#include <cstdint>

namespace wispen {

// y[b, t] := sqrt(sum of squares of frame t / fl).
template <typename Real>
void frame_rms(const Real* x, std::int64_t B, std::int64_t L, std::int32_t fl, std::int32_t hop,
               bool center, std::int64_t frames, Real* y);

// dx[b, n] := sum over every occurrence of sample n (direct or reflected) in a frame t with
// y[b, t] > 0 of x[b, n] g[b, t] / (fl y[b, t]).
template <typename Real>
void frame_rms_adjoint(const Real* x, const Real* y, const Real* g, std::int64_t B, std::int64_t L,
                       std::int32_t fl, std::int32_t hop, bool center, std::int64_t frames,
                       Real* dx);

}  // namespace wispen
