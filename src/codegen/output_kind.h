// The stores and gradient factors of the output kinds (common/modes/output_kind.h).
//
// An operation returns the complex spectrum or one of three real views of it: magnitude
// sqrt(re^2 + im^2), power re^2 + im^2, or dB 10*log10(re^2 + im^2 + EPS), where `EPS` is a macro
// the generating kernel defines. Single-precision magnitude and dB always compute in float
// through the dialect's float functions and convert to the storage type last.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "codegen/backend.h"
#include "common/modes/output_kind.h"
#include "common/modes/precision.h"

namespace wispen::codegen {

// 20*log10(e): the factor of the derivative of 10*log10 of a power. 20/ln(10) computed in double
// is one unit in the last place smaller, so the constant is written out.
inline constexpr double kDbPowerGradFactor = 8.685889638065037;
// 10*log10(e): the factor of the derivative of the dB of an amplitude-squared value.
inline constexpr double kDbFactor = 4.342944819032518;

// The output kind the GPU modules read from their `output` argument: "magnitude", "power" and
// "db" (exact bytes and case) name their kinds and every other text means complex. It never
// fails: the GPU bindings have always accepted any text here, and callers rely on that.
inline OutputKind parse_output_kind(std::string_view text) {
  return find_mode(kOutputKindNames, text).value_or(OutputKind::kComplex);
}

// Bytes of one complex element stored in a precision: 4 for half, 8 for float, 16 for double.
int complex_element_bytes(Precision precision);

// One statement storing the kind's value of (re, im) into dest, which has storage `precision`;
// compute_type is the arithmetic type text ("float" or "double").
std::string output_kind_store(const Backend& dialect, OutputKind kind, Precision precision,
                              std::string_view compute_type, std::string_view dest,
                              std::string_view re, std::string_view im);

}  // namespace wispen::codegen
