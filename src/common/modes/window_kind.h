// The named analysis windows, all periodic (the denominator is the window length): hann,
// hamming, blackman, blackmanharris, nuttall, bartlett, boxcar, with "rect" another spelling of
// boxcar. Every module resolves window names through this one table, so the accepted names,
// their codes and the refusal message are the same everywhere.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/checks.h"
#include "common/modes/mode_names.h"

namespace wispen {

enum class WindowKind : std::int32_t {
  kHann = 0,
  kHamming = 1,
  kBlackman = 2,
  kBlackmanHarris = 3,
  kNuttall = 4,
  kBartlett = 5,
  kBoxcar = 6,
};

inline constexpr std::array<ModeName<WindowKind>, 8> kWindowKindNames{{
    {"hann", WindowKind::kHann},
    {"hamming", WindowKind::kHamming},
    {"blackman", WindowKind::kBlackman},
    {"blackmanharris", WindowKind::kBlackmanHarris},
    {"nuttall", WindowKind::kNuttall},
    {"bartlett", WindowKind::kBartlett},
    {"boxcar", WindowKind::kBoxcar},
    {"rect", WindowKind::kBoxcar},
}};

// The window of an exact, case-sensitive name. Any other text throws std::invalid_argument
// "window must be one of ('hann', 'hamming', 'blackman', 'blackmanharris', 'nuttall',
// 'bartlett', 'boxcar') or a float array; got '<name>'" (every window argument also takes an
// array of samples, hence the message).
inline WindowKind parse_window_kind(std::string_view name) {
  const std::optional<WindowKind> found = find_mode(kWindowKindNames, name);
  if (!found) {
    check_arg(false, "window must be one of " + quoted_mode_names(kWindowKindNames) +
                         " or a float array; got '" + std::string(name) + "'");
  }
  return *found;
}

}  // namespace wispen
