// The "$" template formatter and the argument texts of generated lines.
//
// Generators write almost every kernel statement as a template in which each "$" stands for
// the next argument. Arguments become text by one rule: strings unchanged, integers in decimal,
// floating values with 17 significant digits (enough to name every double exactly), index
// expressions through their printer, and anything that views as a string (a `CplxValue`) as
// that string. A mismatch between placeholders and arguments is a generator bug and throws.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "codegen/expr.h"

namespace wispen::codegen {

// The template with every "$" replaced, left to right, by the next argument; there is no escape.
// Throws std::logic_error "codegen format: too few args: <template>" or "... too many args: ...".
std::string codegen_format(std::string_view tmpl, const std::vector<std::string>& args);

// x with 17 significant digits in the form of C's "%.17g", independent of the process locale.
std::string format_double(double x);

// One argument of a template as text.
template <class T>
std::string arg_text(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Expr>) {
    return Expr::to_string(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    return format_double(static_cast<double>(v));
  } else {
    static_assert(std::is_integral_v<U> && !std::is_same_v<U, bool> && !std::is_same_v<U, char>,
                  "template arguments are texts, integers, doubles or index expressions");
    return std::to_string(v);
  }
}

// Formats a template with arguments of any of the kinds above.
template <class... Args>
std::string format_template(std::string_view tmpl, const Args&... args) {
  return codegen_format(tmpl, std::vector<std::string>{arg_text(args)...});
}

}  // namespace wispen::codegen
