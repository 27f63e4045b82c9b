// The gradient of chroma with respect to its signal on the GPU: the CQT magnitude is computed
// again, the chroma gradient is mapped back onto the CQT rows through the class table with each
// frame's normalising peak held constant (the gradient of chroma with the peak frozen, as on the
// CPU), and that magnitude gradient goes through the CQT adjoint. Everything is enqueued on the
// caller's stream.
#pragma once

#include <cstdint>
#include <vector>

#include "cuda_like/ops/cqt/cqt_plan.h"
#include "gpu_backend.h"

namespace wispen {

// Enqueues gx (batch × length values of Real, every element written) for the chroma gradient g
// ((batch, n_chroma, frames)). cls: the plan's class table, one class in [0, n_chroma) per CQT
// row (the caller checks it against its array). Argument errors (std::invalid_argument) come
// before any device call: n_chroma below 1, then the CQT adjoint's checks; batch 0 enqueues
// nothing.
template <typename Real>
void chroma_adjoint_core(devptr_t x, devptr_t g, devptr_t gx, std::int64_t batch,
                         std::int64_t length, std::int32_t n_levels,
                         const std::vector<CqtOctave>& plan, devptr_t taps, devptr_t cls,
                         std::int32_t n_bins, std::int32_t n_chroma, std::int64_t frames,
                         std::int32_t device, stream_t stream);

inline void chroma_adjoint_core_f64(devptr_t x, devptr_t g, devptr_t gx, std::int64_t batch,
                                    std::int64_t length, std::int32_t n_levels,
                                    const std::vector<CqtOctave>& plan, devptr_t taps, devptr_t cls,
                                    std::int32_t n_bins, std::int32_t n_chroma, std::int64_t frames,
                                    std::int32_t device, stream_t stream) {
  chroma_adjoint_core<double>(x, g, gx, batch, length, n_levels, plan, taps, cls, n_bins, n_chroma,
                              frames, device, stream);
}
inline void chroma_adjoint_core_f32(devptr_t x, devptr_t g, devptr_t gx, std::int64_t batch,
                                    std::int64_t length, std::int32_t n_levels,
                                    const std::vector<CqtOctave>& plan, devptr_t taps, devptr_t cls,
                                    std::int32_t n_bins, std::int32_t n_chroma, std::int64_t frames,
                                    std::int32_t device, stream_t stream) {
  chroma_adjoint_core<float>(x, g, gx, batch, length, n_levels, plan, taps, cls, n_bins, n_chroma,
                             frames, device, stream);
}

}  // namespace wispen
