// The inverse constant-Q transform by conjugate gradients on the GPU: a fixed number of CG
// iterations on the normal equations Aᴴ A y = Aᴴ C, A the complex CQT and Aᴴ its adjoint, every
// batch row its own system with its own step lengths, all rows in the same launches. The per-row
// scalars never leave the device, so one iteration is captured once into a graph on a private
// non-blocking stream and replayed n_iter times there, joined to the caller's stream by one
// event before and after; when creating the stream, beginning or ending the capture, the
// captured iteration itself or instantiation fails, the iterations run directly on the caller's
// stream instead, with the same kernels and the same results.
//
// The pool blocks the CQT operators take while the iteration is being captured are referred to
// by the graph; they are freed after the final synchronisation, together with the private
// stream, so they are neither reused while a replay may run nor left cached under the handle of
// a destroyed stream.
#pragma once

#include <cstdint>
#include <vector>

#include "cuda_like/ops/cqt/cqt_plan.h"
#include "gpu_backend.h"

namespace wispen {

// Refusals before any device work (std::invalid_argument): the CQT's own plan and shape checks
// ("cqt: ..."). n_iter at or below zero runs no iteration (y keeps its start).
void icqt_cg_check_arguments(std::int64_t batch, std::int64_t length, std::int32_t n_levels,
                             const std::vector<CqtOctave>& plan, std::int32_t n_bins,
                             std::int64_t frames, std::int32_t n_iter);

// Improves y (batch × length values of T: the starting estimate on entry, the solution on return)
// by n_iter CG iterations against the complex CQT coefficients c (batch × n_bins × frames complex
// T). taps: the plan's half-band taps table. Returns after the caller's stream has finished.
// batch above 65535 throws the grid.y error of the first kernel that meets it; device blocks go
// back to the pool on every exit.
template <typename Real>
void icqt_cg_core(devptr_t c, devptr_t y, std::int64_t batch, std::int64_t length,
                  std::int32_t n_levels, const std::vector<CqtOctave>& plan, devptr_t taps,
                  std::int32_t n_bins, std::int64_t frames, std::int32_t n_iter,
                  std::int32_t device, stream_t stream);

inline void icqt_cg_core_f64(devptr_t c, devptr_t y, std::int64_t batch, std::int64_t length,
                             std::int32_t n_levels, const std::vector<CqtOctave>& plan,
                             devptr_t taps, std::int32_t n_bins, std::int64_t frames,
                             std::int32_t n_iter, std::int32_t device, stream_t stream) {
  icqt_cg_core<double>(c, y, batch, length, n_levels, plan, taps, n_bins, frames, n_iter, device,
                       stream);
}
inline void icqt_cg_core_f32(devptr_t c, devptr_t y, std::int64_t batch, std::int64_t length,
                             std::int32_t n_levels, const std::vector<CqtOctave>& plan,
                             devptr_t taps, std::int32_t n_bins, std::int64_t frames,
                             std::int32_t n_iter, std::int32_t device, stream_t stream) {
  icqt_cg_core<float>(c, y, batch, length, n_levels, plan, taps, n_bins, frames, n_iter, device,
                      stream);
}

}  // namespace wispen
