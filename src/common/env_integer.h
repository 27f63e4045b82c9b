// Conversion of environment-variable texts to integers. The texts are read the way the C
// library's strtol and atoll read them (leading white space skipped, an optional sign, decimal
// digits up to the first other character, trailing text ignored), but a value beyond the target
// range saturates at the range's limit instead of wrapping or being undefined, so that
// "4294967300" is a huge number and never 4.
#pragma once

#include <cstdint>

namespace wispen {

// The leading integer of a text and whether any digit was read.
struct LeadingInteger {
  bool has_digits = false;
  std::int64_t value = 0;
};

// Reads the leading decimal integer of `text` (null reads as no digits), saturated to
// [min_value, max_value].
LeadingInteger parse_leading_integer(const char* text, std::int64_t min_value,
                                     std::int64_t max_value) noexcept;

}  // namespace wispen
