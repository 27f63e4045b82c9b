// Output-kind names, one table for parsing and for the refusal message.
#include "jax/output_kind.h"

#include <array>
#include <stdexcept>

namespace wispen::jax {
namespace {

constexpr std::array<std::string_view, 4> kOutputNames{"complex", "magnitude", "power", "db"};

}  // namespace

std::int32_t output_kind_from_string(const std::string& text) {
  for (std::size_t i = 0; i < kOutputNames.size(); ++i) {
    if (kOutputNames[i] == text) return static_cast<std::int32_t>(i);
  }
  throw std::invalid_argument(
      "output must be one of ('complex', 'magnitude', 'power', 'db'); got '" + text + "'");
}

std::int32_t parse_output_attr(std::string_view output) {
  return output_kind_from_string(std::string(output));
}

}  // namespace wispen::jax
