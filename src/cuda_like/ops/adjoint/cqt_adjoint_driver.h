// The gradient of the multirate constant-Q transform with respect to its signal on the GPU:
// gx = Jᵀ g, J the Jacobian of the forward CQT at x in the forward's output kind (for the complex
// kind the adjoint of the linear transform, x unread). The levels are walked from the coarsest
// to the finest: per octave the chain rule of the output kind onto the complex coefficients, the
// conjugate transpose of the kernel-row reduction onto the frame spectra, the STFT adjoint onto
// the padded level signal and its interior added to the level gradient; between levels the
// transpose of the half-band decimation. Everything is enqueued on the caller's stream.
//
// It is the transpose of the forward as the forward runs: every octave of the plan is
// differentiated (two octaves on one level both contribute), and where octaves cover the same
// output row only the octave the forward wrote last (the highest level, then the latest in plan
// order) receives that row's gradient, since its values are the ones the forward kept.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "cuda_like/ops/cqt/cqt_plan.h"
#include "gpu_backend.h"

namespace wispen {

// The checks that precede any device work of the CQT adjoint and of the chroma adjoint: those
// of the forward (cqt_checked_levels: std::invalid_argument, texts beginning "cqt: "), an octave
// frame count past 32 bits, then a batch above the grid's 65535 rows (std::runtime_error named
// after the first kernel the call would launch), so that a refused call enqueues nothing.
// kind: the output kind's code (0 complex). Returns the level lengths.
std::vector<std::int64_t> cqt_adjoint_check(std::int64_t batch, std::int64_t length,
                                            std::int32_t n_levels,
                                            const std::vector<CqtOctave>& plan, std::int32_t n_bins,
                                            std::int64_t frames, int kind);

// For every output row, the index into `plan` of the octave whose values the forward keeps
// there (the last one written: levels in increasing order, octaves of a level in plan order),
// or -1 for a row no octave covers. Octaves outside [0, n_levels) are never run. Pure.
std::vector<std::int32_t> cqt_row_owners(const std::vector<CqtOctave>& plan, std::int32_t n_levels,
                                         std::int32_t n_bins);

// Enqueues gx (batch × length values of Real, every element written) = the CQT's vector-Jacobian
// product for g ((batch, n_bins, frames), complex pairs for the complex kind). output: the
// forward's output text ("magnitude", "power", "db"; any other text is complex); eps: the
// forward's dB eps. Checks as cqt_adjoint_check; an empty batch or signal enqueues nothing, no
// frames or no octave only clears gx.
template <typename Real>
void cqt_adjoint_core(devptr_t x, devptr_t g, devptr_t gx, std::int64_t batch, std::int64_t length,
                      std::int32_t n_levels, const std::vector<CqtOctave>& plan, devptr_t taps,
                      std::int32_t n_bins, std::int64_t frames, std::string_view output, double eps,
                      std::int32_t device, stream_t stream);

inline void cqt_adjoint_core_f64(devptr_t x, devptr_t g, devptr_t gx, std::int64_t batch,
                                 std::int64_t length, std::int32_t n_levels,
                                 const std::vector<CqtOctave>& plan, devptr_t taps,
                                 std::int32_t n_bins, std::int64_t frames, std::string_view output,
                                 double eps, std::int32_t device, stream_t stream) {
  cqt_adjoint_core<double>(x, g, gx, batch, length, n_levels, plan, taps, n_bins, frames, output,
                           eps, device, stream);
}
inline void cqt_adjoint_core_f32(devptr_t x, devptr_t g, devptr_t gx, std::int64_t batch,
                                 std::int64_t length, std::int32_t n_levels,
                                 const std::vector<CqtOctave>& plan, devptr_t taps,
                                 std::int32_t n_bins, std::int64_t frames, std::string_view output,
                                 double eps, std::int32_t device, stream_t stream) {
  cqt_adjoint_core<float>(x, g, gx, batch, length, n_levels, plan, taps, n_bins, frames, output,
                          eps, device, stream);
}

}  // namespace wispen
