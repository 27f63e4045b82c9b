// The fused framed route of one CQT octave: a single kernel frames the padded level signal,
// transforms each frame and reduces its spectrum with the octave's bank into the output rows.
#pragma once

#include <cstdint>

#include "cuda_like/ops/cqt/cqt_plan.h"
#include "gpu_backend.h"

namespace wispen {

// Launches the fused kernel for `octave` over `padded` (batch rows of plen samples) into `out`
// ((batch, n_bins, frames), frames contiguous) and returns true, or declines and returns false
// with nothing enqueued (a length that is not a power of two, fewer octave frames than `frames`,
// a plan that does not fit the device's shared memory).
bool cqt_frame_launch_f64(devptr_t padded, devptr_t out, std::int64_t batch, std::int64_t plen,
                          const CqtOctave& octave, std::int64_t frames, std::int32_t n_bins,
                          int kind, double eps, int out_prec, std::int32_t device, stream_t stream);
bool cqt_frame_launch_f32(devptr_t padded, devptr_t out, std::int64_t batch, std::int64_t plen,
                          const CqtOctave& octave, std::int64_t frames, std::int32_t n_bins,
                          int kind, double eps, int out_prec, std::int32_t device, stream_t stream);

}  // namespace wispen
