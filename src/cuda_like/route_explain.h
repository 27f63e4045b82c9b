// The route explanation: which FFT route and per-frame core the GPU operations would choose for
// a transform length, precision and device, worked out from the same planning rules the drivers
// use and without running anything. A diagnostic for people tuning the GPU path: it changes no
// state except the calling thread's current device. The answer is an ordered list of keyed
// values, so the binding can hand it over as a dict whose order is the one built here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace wispen {

// One entry: a key and a bool, integer, text or list-of-radices value.
struct RouteEntry {
  std::string key;
  std::variant<bool, std::int64_t, std::string, std::vector<int>> value;
};
using RouteExplanation = std::vector<RouteEntry>;

// The explanation for op "stft", "mel", "istft", "fft" or "rfft" (exact spelling) of length
// n_fft; prec 2 explains the double route and every other code the float one. Selects `device`
// first, so without a usable device it throws "no CUDA device available" whatever op says. An
// unknown op throws std::invalid_argument "route_explain: unknown op " + op after the common
// entries were worked out.
//
// Common entries, in order: "op", "n_fft", "odd", "pow2", "frame_len" (n_fft, halved when even
// for the real-frame ops stft, mel, istft and rfft; at least 1), "schedule" (the radix list of
// frame_len), "rader_prime", "bluestein", "bluestein_m", "smem" (shared bytes of the frame FFT
// with its Rader scratch), "smem_cap" (the device's opt-in shared memory per block). Then for
// stft and mel "core", "staged", "two_for_one", "n1", "n2" of the STFT frame plan; for istft
// "core", "staged", "two_for_one"; for fft and rfft "n1" and "n2" when a four-step split is
// taken, then "core" and "staged".
RouteExplanation explain_route(std::string_view op, std::int32_t n_fft, std::int32_t prec,
                               std::int32_t device);

}  // namespace wispen
