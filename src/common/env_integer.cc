#include "common/env_integer.h"

#include <algorithm>

namespace wispen {
namespace {

// White space as the "C" locale defines it; environment values are not locale text.
bool is_c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

LeadingInteger parse_leading_integer(const char* text, std::int64_t min_value,
                                     std::int64_t max_value) noexcept {
  LeadingInteger result;
  if (text == nullptr) return result;
  const char* p = text;
  while (is_c_space(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  // The magnitude saturates at 2^63, enough to reach both ends of the 64-bit range.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::uint64_t magnitude = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    result.has_digits = true;
    const auto digit = static_cast<std::uint64_t>(*p - '0');
    magnitude = magnitude > (kLimit - digit) / 10 ? kLimit : magnitude * 10 + digit;
  }
  if (!result.has_digits) return result;
  std::int64_t value = 0;
  if (negative) {
    value = magnitude >= kLimit ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  } else {
    value = magnitude >= kLimit ? INT64_MAX : static_cast<std::int64_t>(magnitude);
  }
  result.value = std::clamp(value, min_value, max_value);
  return result;
}

}  // namespace wispen
