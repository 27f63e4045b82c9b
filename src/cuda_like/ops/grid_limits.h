// The launch grid's limits that the drivers split their work by: a grid takes up to 2^31 - 1
// blocks along x and 65535 along y, so longer rows and larger batches go out in chunks.
#pragma once

#include <cstdint>

namespace wispen {

inline constexpr std::int64_t kMaxGridX = 2147483647;
inline constexpr std::int64_t kMaxGridY = 65535;

}  // namespace wispen
