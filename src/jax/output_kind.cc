// The output attribute, parsed through the one output-kind name table.
#include "jax/output_kind.h"

namespace wispen::jax {

OutputKind output_kind_from_string(const std::string& text) {
  return parse_output_kind(text);
}

OutputKind parse_output_attr(std::string_view output) {
  return parse_output_kind(output);
}

}  // namespace wispen::jax
