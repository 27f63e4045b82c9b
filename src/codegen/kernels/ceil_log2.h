// The doublings of 1 that reach at least n (0 for n <= 1): the bit count of the power-of-two
// extents that the radix plans, passes and thread layouts are built from.
#pragma once

#include <bit>

namespace wispen::codegen {

inline int ceil_log2(int n) {
  return n <= 1 ? 0 : std::bit_width(static_cast<unsigned>(n - 1));
}

}  // namespace wispen::codegen
