// The power-of-two test of the route and launch rules (lengths, frame sizes, bin counts).
#pragma once

#include <bit>
#include <cstdint>

namespace wispen {

// True for 1, 2, 4, ...; false for zero and negative values.
constexpr bool is_pow2(std::int64_t n) {
  return n > 0 && std::has_single_bit(static_cast<std::uint64_t>(n));
}

}  // namespace wispen
