// Output-kind parsing, stores, and the gradient factors written into a kernel body.
#include "codegen/output_kind.h"

#include <string>

#include "codegen/kernel_body.h"
#include "codegen/text_cat.h"

namespace wispen::codegen {
namespace {

// The value of a real output kind in terms of the locals re and im.
std::string real_kind_value(const Backend& d, int kind, bool in_double) {
  if (kind == kOutputPower) return "(re*re + im*im)";
  if (kind == kOutputMagnitude) {
    return in_double ? "sqrt(re*re + im*im)" : d.sqrt_f32("(float)(re*re + im*im)");
  }
  return in_double ? "((double)10*log10(re*re + im*im + (double)EPS))"
                   : cat({"((float)10*", d.log10_f32("(float)(re*re + im*im) + (float)EPS"), ")"});
}

}  // namespace

int parse_output_kind(std::string_view text) {
  if (text == "magnitude") return kOutputMagnitude;
  if (text == "power") return kOutputPower;
  if (text == "db") return kOutputDb;
  return kOutputComplex;
}

int complex_element_bytes(int precision) {
  return precision == 0 ? 4 : precision == 2 ? 16 : 8;
}

std::string output_kind_store(const Backend& dialect, int kind, int precision,
                              std::string_view compute_type, std::string_view dest,
                              std::string_view re, std::string_view im) {
  if (kind == kOutputComplex) {
    return cat({dest, " = ", dialect.complex_value(precision, re, im), ";"});
  }
  const std::string value = real_kind_value(dialect, kind, compute_type == "double");
  return cat({"{ ", compute_type, " re=", re, ", im=", im, "; ", dest, " = ",
              dialect.store_convert(precision, value), "; }"});
}

void KernelBody::output_kind_grad(int kind, std::string_view z, std::string_view g,
                                  std::string_view eps) {
  const std::string t = scalar();
  line("$ pw = $.x*$.x + $.y*$.y;", t, z, z, z, z);
  if (kind == kOutputPower) {
    line("$ c = ($)2 * $;", t, t, g);
  } else if (kind == kOutputMagnitude) {
    line("$ mag = $;", t,
         precision_ == 2 ? std::string("sqrt(pw)") : dialect_.sqrt_f32("(float)pw"));
    line("$ c = (mag > ($)1e-12) ? $/mag : ($)0;", t, t, g, t);
  } else {
    line("$ c = ($)$ * $ / (pw + $);", t, t, kDbPowerGradFactor, g, eps);
  }
}

void KernelBody::mag_power_grad(int kind, std::string_view z, std::string_view g) {
  const std::string t = scalar();
  if (kind == kOutputMagnitude) {
    const std::string sum = cat({z, ".x*", z, ".x + ", z, ".y*", z, ".y"});
    line("$ mag = $;", t,
         precision_ == 2 ? cat({"sqrt(", sum, ")"})
                         : dialect_.sqrt_f32(cat({"(float)(", sum, ")"})));
    line("$ c = (mag > ($)1e-12) ? $/mag : ($)0;", t, t, g, t);
  } else {
    line("$ c = ($)2 * $;", t, t, g);
  }
}

}  // namespace wispen::codegen
