// What a driver instantiated for float or double derives from its Real type: whether it is the
// double instance, the bytes of one complex element, and the precision its kernels compute in
// when no half-precision option applies.
#pragma once

#include "common/modes/precision.h"

namespace wispen {

template <typename Real>
inline constexpr bool kDouble = sizeof(Real) == 8;

template <typename Real>
inline constexpr int kComplexBytes = 2 * static_cast<int>(sizeof(Real));

template <typename Real>
constexpr Precision compute_precision() {
  return kDouble<Real> ? Precision::kDouble : Precision::kFloat;
}

// The same as the integer code that kernel keys carry (1 float, 2 double).
template <typename Real>
inline constexpr int kPrecisionCode = static_cast<int>(compute_precision<Real>());

}  // namespace wispen
