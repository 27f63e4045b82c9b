// Window arguments on the host: the table of named windows, the resolved window record and the
// builder of window samples. Every module that frames a signal resolves its windows here, so
// names, formulas and messages are the same everywhere. All named windows are periodic (the
// denominator is the window length, not length - 1), as spectral analysis wants them.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace wispen {

// Window codes, in the order of the name table.
enum class WindowCode : std::int32_t {
  kHann = 0,
  kHamming = 1,
  kBlackman = 2,
  kBlackmanHarris = 3,
  kNuttall = 4,
  kBartlett = 5,
  kBoxcar = 6,
};

// A resolved window: a named window (code, no samples) or an array of samples (code 0).
struct WindowSpec {
  std::int32_t code = 0;
  std::vector<double> samples;
};

// Window code of a name, by exact case-sensitive match ("rect" is boxcar); any other text
// throws std::invalid_argument naming the accepted windows.
std::int32_t window_code_from_name(std::string_view name);

// n_fft samples: zero except for win_length window values centred at (n_fft - win_length) / 2.
// Throws std::invalid_argument when win_length is outside [1, n_fft] or when an array window
// does not hold exactly win_length samples.
std::vector<double> build_window_f64(const WindowSpec& spec, std::int32_t win_length,
                                     std::int32_t n_fft);

}  // namespace wispen
