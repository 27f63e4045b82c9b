// The arithmetic and storage precision of generated kernels: half (16-bit storage, float
// arithmetic), float, double. Below the binding edge a precision is always this enum; the
// integer codes 0, 1, 2 exist only where a plan record or a caller hands one over, and are
// converted there once.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/checks.h"
#include "common/modes/mode_names.h"

namespace wispen {

enum class Precision : std::int32_t { kHalf = 0, kFloat = 1, kDouble = 2 };

inline constexpr std::array<ModeName<Precision>, 3> kPrecisionNames{{
    {"half", Precision::kHalf},
    {"float", Precision::kFloat},
    {"double", Precision::kDouble},
}};

// The precision of code 0, 1 or 2. Any other code throws std::invalid_argument
// "precision must be one of (0 'half', 1 'float', 2 'double'); got <code>": a code that names
// no precision is refused, never read as float.
inline Precision precision_from_code(std::int32_t code) {
  const std::optional<Precision> found = find_mode_code(kPrecisionNames, code);
  if (!found) {
    check_arg(false, "precision must be one of " + coded_mode_names(kPrecisionNames) + "; got " +
                         std::to_string(code));
  }
  return *found;
}

}  // namespace wispen
