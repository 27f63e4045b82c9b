// The output form of a framed spectrum as the string attribute `output` names it: "complex",
// "magnitude", "power" or "db", in the order of the engine's SpectrumKind codes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace wispen::jax {

// SpectrumKind code (engine/stft_frame.h) of an exact, case-sensitive name; throws
// std::invalid_argument for any other text.
std::int32_t output_kind_from_string(const std::string& text);

// output_kind_from_string for an FFI string attribute.
std::int32_t parse_output_attr(std::string_view output);

}  // namespace wispen::jax
