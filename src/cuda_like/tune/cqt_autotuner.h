// The constant-Q transform's autotuner: times the two routes of the CQT octave pass (core 0, the
// automatic choice of the fused frame kernel where it fits; core 1, the framed STFT and a
// separate reduction) on the caller's signal, through the resident CQT core with each candidate
// as an explicit hint, and reports the faster. Nothing is stored.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "cuda_like/ops/cqt/cqt_plan.h"
#include "gpu_backend.h"

namespace wispen {

// The winning core (0 when every candidate failed) and its fastest timed run (1e30 then).
struct CqtTuneResult {
  std::int32_t core = 0;
  float ms = 1e30f;
};

// The candidates in order: core 0, then core 1, each run as the hint {0, 0, 0, core, 0} with
// input and output in the instance's own precision on the default stream of `device`, into a
// scratch block of n_bins × frames × batch complex values. `plan` and `taps` are the octave plan
// and the taps table of the instance's precision, as cqt_resident builds them. The core's
// argument checks come first and raise as cqt_resident raises them.
template <typename Real>
CqtTuneResult cqt_autotune(devptr_t x, std::int64_t batch, std::int64_t length,
                           std::int32_t n_levels, const std::vector<CqtOctave>& plan, devptr_t taps,
                           std::int32_t n_bins, std::int64_t frames, std::string_view output,
                           double eps, std::int32_t device, int iters, int warmup);

}  // namespace wispen
