// Window arguments on the host: the resolved window record and the builder of window samples.
// Every module that frames a signal builds its windows here, so formulas and messages are the
// same everywhere; names are resolved where the argument arrives (common/modes/window_kind.h).
// All named windows are periodic (the denominator is the window length, not length - 1), as
// spectral analysis wants them.
#pragma once

#include <cstdint>
#include <vector>

#include "common/modes/window_kind.h"

namespace wispen {

// A resolved window: a named window (kind, no samples) or an array of samples (kind unused).
struct WindowSpec {
  WindowKind kind = WindowKind::kHann;
  std::vector<double> samples;
};

// n_fft samples: zero except for win_length window values centred at (n_fft - win_length) / 2.
// Throws std::invalid_argument when win_length is outside [1, n_fft] or when an array window
// does not hold exactly win_length samples.
std::vector<double> build_window_f64(const WindowSpec& spec, std::int32_t win_length,
                                     std::int32_t n_fft);

}  // namespace wispen
