// The output form of a framed spectrum as the string attribute `output` names it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace wispen::jax {

// Output kinds of the framed forward operations.
enum class OutputKind : std::int32_t { kComplex = 0, kMagnitude = 1, kPower = 2, kDb = 3 };

// Kind of an exact, case-sensitive name; std::invalid_argument for any other text.
std::int32_t output_kind_from_string(const std::string& text);

// output_kind_from_string for an FFI string attribute.
std::int32_t parse_output_attr(std::string_view output);

}  // namespace wispen::jax
