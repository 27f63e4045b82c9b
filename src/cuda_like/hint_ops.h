// The operations a stored launch configuration (shape hint) can belong to, with their codes in
// the hint key and their one name table. Names are matched exactly, case included; the binding
// parses the name once and the drivers build their lookup keys from the enum.
#pragma once

#include <array>
#include <cstdint>

#include "common/modes/mode_names.h"

namespace wispen {

enum class HintOp : std::int32_t {
  kStft = 1,
  kIstft = 2,
  kMel = 3,
  kFft = 4,
  kRfft = 5,
  kCqt = 6,
};

inline constexpr std::array<ModeName<HintOp>, 6> kHintOpNames{{
    {"stft", HintOp::kStft},
    {"istft", HintOp::kIstft},
    {"mel", HintOp::kMel},
    {"fft", HintOp::kFft},
    {"rfft", HintOp::kRfft},
    {"cqt", HintOp::kCqt},
}};

// Whether the hint key of `op` carries the output kind (stft, mel and cqt); the others store
// output code 0 whatever output they were given.
constexpr bool hint_op_keys_output(HintOp op) {
  return op == HintOp::kStft || op == HintOp::kMel || op == HintOp::kCqt;
}

}  // namespace wispen
