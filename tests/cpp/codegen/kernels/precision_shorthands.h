// One-letter names of the precisions, as the generator tests write them in their tables of
// (compute, storage) pairs.
#pragma once

#include "common/modes/precision.h"

namespace wispen::test {

inline constexpr Precision kH = Precision::kHalf;
inline constexpr Precision kF = Precision::kFloat;
inline constexpr Precision kD = Precision::kDouble;

}  // namespace wispen::test
