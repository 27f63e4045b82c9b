// The constant-Q transform on the GPU: batch rows of `length` samples are decimated into
// n_levels half-band levels, every octave of the plan frames its level, transforms the frames
// and reduces the spectra with its bank into its output rows of out ((batch, n_bins, frames),
// frames contiguous), and the output kind is applied at the end.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "cuda_like/ops/cqt/cqt_plan.h"
#include "cuda_like/tune.h"
#include "gpu_backend.h"

namespace wispen {

// The sample count of every decimation level: level 0 holds `length`, each next level
// ceil(previous / 2). n_levels ≥ 1 (else std::invalid_argument). Pure.
std::vector<std::int64_t> cqt_level_lengths(std::int64_t length, std::int32_t n_levels);

// The checks cqt_core makes before any device work, in its order, and the level lengths: batch,
// n_bins and frames non-negative, n_levels >= 1, length >= 0, and per octave a level in
// [0, n_levels), hop, n_fft and rows of at least 1, rows row_lo .. row_lo + rows - 1 inside
// n_bins and at least `frames` frames on its level (std::invalid_argument "cqt: ..."). The chroma
// core and the adjoints run them before they take their own blocks.
std::vector<std::int64_t> cqt_checked_levels(std::int64_t batch, std::int64_t length,
                                             std::int32_t n_levels,
                                             const std::vector<CqtOctave>& plan,
                                             std::int32_t n_bins, std::int64_t frames);

// Enqueues the forward CQT. x: batch × length samples (half storage when in_prec is 0); out:
// batch × n_bins × frames values (half storage when out_prec is 0; complex outputs interleave
// re/im). output: "magnitude", "power", "db" (10*log10(power + eps)), any other text complex.
// taps: the half-band decimation filter's device table. The checks of cqt_checked_levels come
// before any device call. Only the rows of the plan's octaves are written; other rows keep what
// they held. hint (or, when null, the shape hint stored for op 6 and the octave): core 1 forces
// the STFT route, any other core tries the fused route first. batch 0 or frames 0 enqueue
// nothing.
void cqt_core_f64(devptr_t x, devptr_t out, std::int64_t batch, std::int64_t length,
                  std::int32_t n_levels, const std::vector<CqtOctave>& plan, devptr_t taps,
                  std::int32_t n_bins, std::int64_t frames, std::string_view output, double eps,
                  std::int32_t device, stream_t stream, int in_prec, int out_prec,
                  const ShapeHint* hint);
void cqt_core_f32(devptr_t x, devptr_t out, std::int64_t batch, std::int64_t length,
                  std::int32_t n_levels, const std::vector<CqtOctave>& plan, devptr_t taps,
                  std::int32_t n_bins, std::int64_t frames, std::string_view output, double eps,
                  std::int32_t device, stream_t stream, int in_prec, int out_prec,
                  const ShapeHint* hint);

}  // namespace wispen
