// What a spectral operation returns per bin: the complex value, or one of three real views of
// it: magnitude sqrt(re^2 + im^2), power re^2 + im^2, dB 10*log10(re^2 + im^2 + eps). The CPU
// engine, the kernel generators and the bindings share this one enum and its one name table;
// text and integer codes are converted only where an attribute or an argument arrives.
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

enum class OutputKind : std::int32_t { kComplex = 0, kMagnitude = 1, kPower = 2, kDb = 3 };

inline constexpr std::array<ModeName<OutputKind>, 4> kOutputKindNames{{
    {"complex", OutputKind::kComplex},
    {"magnitude", OutputKind::kMagnitude},
    {"power", OutputKind::kPower},
    {"db", OutputKind::kDb},
}};

// The output kind of an exact, case-sensitive name. Any other text (also "dB" or "") throws
// std::invalid_argument "output must be one of ('complex', 'magnitude', 'power', 'db'); got
// '<text>'" with the text unchanged.
inline OutputKind parse_output_kind(std::string_view text) {
  const std::optional<OutputKind> found = find_mode(kOutputKindNames, text);
  if (!found) {
    check_arg(false, "output must be one of " + quoted_mode_names(kOutputKindNames) + "; got '" +
                         std::string(text) + "'");
  }
  return *found;
}

// The output kind of code 0 to 3. Any other code throws std::invalid_argument
// "output kind must be one of (0 'complex', 1 'magnitude', 2 'power', 3 'db'); got <code>".
inline OutputKind output_kind_from_code(std::int32_t code) {
  const std::optional<OutputKind> found = find_mode_code(kOutputKindNames, code);
  if (!found) {
    check_arg(false, "output kind must be one of " + coded_mode_names(kOutputKindNames) + "; got " +
                         std::to_string(code));
  }
  return *found;
}

}  // namespace wispen
