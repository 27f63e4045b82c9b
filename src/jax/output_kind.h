// The `output` string attribute of the framed targets: "complex", "magnitude", "power" or "db",
// turned into the output kind before anything else runs. Any other text is refused here, at the
// edge, and never read as a default.
#pragma once

#include <string>
#include <string_view>

#include "common/modes/output_kind.h"

namespace wispen::jax {

// The output kind of an exact, case-sensitive name; any other text throws
// std::invalid_argument "output must be one of ('complex', 'magnitude', 'power', 'db'); got
// '<text>'".
OutputKind output_kind_from_string(const std::string& text);

// output_kind_from_string for an FFI string attribute.
OutputKind parse_output_attr(std::string_view output);

}  // namespace wispen::jax
