// The autotuners: each times candidate launch configurations of one GPU operation on the
// caller's own device data, running every candidate through the operation's resident driver on
// the default stream with the candidate as an explicit hint, and reports the fastest. Nothing is
// stored: neither the shape-hint table nor the shape epoch changes; the caller decides whether to
// pass a result back as a shape hint. Shapes whose route has no launch configuration to tune
// (staged four-step, Bluestein, FFT-based inverse STFT, lengths below 4) give no result.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "common/modes/precision.h"
#include "cuda_like/ops/window_tables.h"
#include "cuda_like/tune.h"
#include "gpu_backend.h"

namespace wispen {

// The winner of one candidate list: the all-zero hint and 1e30 when every candidate failed.
struct TuneResult {
  ShapeHint hint;
  float ms = 1e30f;
};

// Forward and inverse winners of the FFT tuners.
struct FftTuneResult {
  TuneResult forward;
  TuneResult inverse;
};

// The ept values offered to the FFT drivers' core 2: for a power of two those of 4, 8, 16, 32
// not above n; otherwise up to five i in 4..32 dividing n with a small-radix split of n.
std::vector<std::int32_t> fft_split_candidates(std::int32_t n);

// The candidates of the FFT tuners for n points (half: the half-storage variant is offered).
std::vector<ShapeHint> fft_tune_candidates(std::int32_t n, bool half);

// The candidates of the STFT tuner for a non-power-of-two n_fft, and those of the inverse STFT.
std::vector<ShapeHint> framed_tune_candidates();
std::vector<ShapeHint> istft_tune_candidates();

// The instance's planning precision: double, or float for the float instance (half or not).
template <typename Real>
constexpr Precision tune_instance_precision() {
  return sizeof(Real) == 8 ? Precision::kDouble : Precision::kFloat;
}

// Bytes of one real value in the instance's storage: 8, 4, or 2 with half storage.
template <typename Real>
constexpr std::int64_t tune_real_bytes(bool half) {
  if constexpr (sizeof(Real) == 8) {
    return 8;
  } else {
    return half ? 2 : 4;
  }
}

// A tuner's scratch output: a block of the product of `dims` bytes from the device pool on the
// default stream (never empty); negative dimensions and overflow refuse with the size checks'
// own texts.
DeviceBuffer tune_scratch_block(std::initializer_list<std::int64_t> dims);

// The timing protocol over `candidates` on device `device`: per candidate one warm-up run of
// `run(candidate)` and a wait, a timed run of max(warmup, 1) iterations, 100 flushes, then a
// measured run of about 25 ms (at most iters, at least one iteration). A candidate whose run or
// timing throws a standard exception is skipped; strictly faster wins, ties keep the earlier.
TuneResult tune_candidates(int device, const std::vector<ShapeHint>& candidates, int iters,
                           int warmup, const std::function<void(const ShapeHint&)>& run);

template <typename Real>
std::optional<TuneResult> stft_autotune(devptr_t x, std::int64_t batch, std::int64_t length,
                                        std::int32_t n_fft, std::int32_t hop, bool center,
                                        std::string_view output, double eps,
                                        const WindowArg& window, bool half, std::int32_t device,
                                        int iters, int warmup, bool pair);

template <typename Real>
std::optional<TuneResult> istft_autotune(devptr_t z, std::int64_t batch, std::int32_t bins,
                                         std::int32_t frames, std::int64_t sb, std::int64_t sk,
                                         std::int64_t st, std::int32_t n_fft, std::int32_t hop,
                                         bool center, const WindowArg& window, bool half,
                                         std::int32_t device, int iters, int warmup);

template <typename Real>
std::optional<FftTuneResult> fft_autotune(devptr_t x, std::int64_t batch, std::int32_t n, bool half,
                                          std::int32_t device, int iters, int warmup, bool pair);

template <typename Real>
std::optional<FftTuneResult> rfft_autotune(devptr_t x, std::int64_t batch, std::int32_t n,
                                           bool half, std::int32_t device, int iters, int warmup);

}  // namespace wispen
