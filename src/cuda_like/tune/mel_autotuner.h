// The mel spectrogram's autotuner: times the launch configurations of the fused mel kernel on
// the caller's signal and filter bank, through the resident mel driver with each candidate as
// an explicit hint, and reports the fastest. Nothing is stored. Shapes whose automatic plan runs
// on the framed routes (four-step frames, or a fused launch beyond the device's shared memory)
// give no result.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "cuda_like/ops/mel/filterbank_tables.h"
#include "cuda_like/ops/window_tables.h"
#include "cuda_like/tune/autotuners.h"
#include "gpu_backend.h"

namespace wispen {

// The argument checks of the mel driver come first and raise as mel_resident raises them.
// Candidates: frame_tune_candidates(n_fft) for a power-of-two n_fft, else the framed list.
template <typename Real>
std::optional<TuneResult> mel_autotune(devptr_t x, std::int64_t batch, std::int64_t length,
                                       const FilterBankView& fb, std::int32_t n_fft,
                                       std::int32_t hop, bool center, double power,
                                       std::string_view output, double eps, const WindowArg& window,
                                       bool half, std::int32_t device, int iters, int warmup,
                                       bool pair);

}  // namespace wispen
