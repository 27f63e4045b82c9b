// The precisions of a framed call (the STFT, mel and the operations built on them), from the
// call's half and pair flags: the double instance never stores half values; the float instance
// stores half when asked, and computes in half only for paired-half calls on power-of-two
// frames.
#pragma once

#include <cstdint>

#include "common/modes/precision.h"

namespace wispen {

template <typename Real, typename Call>
bool half_storage(const Call& c) {
  return sizeof(Real) != 8 && c.half;
}

template <typename Real, typename Call>
bool paired_half(const Call& c) {
  return half_storage<Real>(c) && c.pair && c.n_fft > 0 && (c.n_fft & (c.n_fft - 1)) == 0;
}

template <typename Real, typename Call>
Precision compute_precision(const Call& c) {
  if constexpr (sizeof(Real) == 8) return Precision::kDouble;
  return paired_half<Real>(c) ? Precision::kHalf : Precision::kFloat;
}

template <typename Real, typename Call>
Precision storage_precision(const Call& c) {
  if constexpr (sizeof(Real) == 8) return Precision::kDouble;
  return half_storage<Real>(c) ? Precision::kHalf : Precision::kFloat;
}

}  // namespace wispen
