// Rounded-up integer division, as the work-splitting rules count chunks and blocks.
#pragma once

#include <cstdint>

namespace wispen {

// ceil(a / b) for b >= 1: (a + b - 1) / b with truncating division, without its overflow for
// large a.
inline std::int64_t ceil_div(std::int64_t a, std::int64_t b) {
  return a > 0 ? 1 + (a - 1) / b : (a + b - 1) / b;
}

}  // namespace wispen
