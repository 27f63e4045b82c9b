// Chroma on the GPU: the CQT power of every bin folded into n_chroma pitch classes through the
// class table (bin k adds to class cls[k]), then every frame scaled to a maximum of 1.
#pragma once

#include <cstdint>
#include <vector>

#include "cuda_like/ops/cqt/cqt_plan.h"
#include "gpu_backend.h"

namespace wispen {

// Enqueues chroma: x batch × length samples, out batch × n_chroma × frames. n_chroma below 1
// ("chroma: n_chroma must be at least 1") and the checks of cqt_checked_levels come before any
// device call; the class table's range is the binding's to check (check_chroma_classes). The
// magnitude block is cleared first, so rows no octave covers fold nothing.
// half_flag (float instance): x and out hold half-precision values.
void chroma_core_f64(devptr_t x, devptr_t out, std::int64_t batch, std::int64_t length,
                     std::int32_t n_levels, const std::vector<CqtOctave>& plan, devptr_t taps,
                     devptr_t cls, std::int32_t n_bins, std::int32_t n_chroma, std::int64_t frames,
                     std::int32_t device, stream_t stream);
void chroma_core_f32(devptr_t x, devptr_t out, std::int64_t batch, std::int64_t length,
                     std::int32_t n_levels, const std::vector<CqtOctave>& plan, devptr_t taps,
                     devptr_t cls, std::int32_t n_bins, std::int32_t n_chroma, std::int64_t frames,
                     std::int32_t device, stream_t stream, int half_flag);

}  // namespace wispen
