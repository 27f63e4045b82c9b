// Engine entry points come in precision twins (name_f64, name_f32) rather than as templates,
// so that each precision is compiled once in its own file. by_precision lets a table of such
// entry points be written once for both precisions instead of once per specialisation.
#pragma once

#include <type_traits>

namespace wispen {

// for_double when Real is double, for_float when it is float; usable in constant expressions.
template <class Real, class Double, class Float>
constexpr auto by_precision(Double for_double, Float for_float) {
  static_assert(std::is_same_v<Real, double> || std::is_same_v<Real, float>);
  if constexpr (std::is_same_v<Real, double>) {
    return for_double;
  } else {
    return for_float;
  }
}

}  // namespace wispen
