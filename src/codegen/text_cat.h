// Concatenation of text pieces into one new string, sized once. Most dialect operations and
// fixed kernel lines are a handful of literal and argument pieces joined together.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace wispen::codegen {

// The pieces joined in order.
inline std::string cat(std::initializer_list<std::string_view> pieces) {
  std::size_t size = 0;
  for (std::string_view p : pieces) size += p.size();
  std::string out;
  out.reserve(size);
  for (std::string_view p : pieces) out.append(p);
  return out;
}

}  // namespace wispen::codegen
