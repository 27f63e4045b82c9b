// Output-kind stores, and the gradient factors written into a kernel body.
#include "codegen/output_kind.h"

#include <string>

#include "codegen/kernel_body.h"
#include "codegen/text_cat.h"

namespace wispen::codegen {
namespace {

// The value of a real output kind in terms of the locals re and im.
std::string real_kind_value(const Backend& d, OutputKind kind, bool in_double) {
  // The callers' complex case returns earlier, so the kind left after power and magnitude is dB.
  // EPS is added inside the logarithm, which keeps a zero bin finite for a positive EPS.
  if (kind == OutputKind::kPower) return "(re*re + im*im)";
  if (kind == OutputKind::kMagnitude) {
    return in_double ? "sqrt(re*re + im*im)" : d.sqrt_f32("(float)(re*re + im*im)");
  }
  return in_double ? "((double)10*log10(re*re + im*im + (double)EPS))"
                   : cat({"((float)10*", d.log10_f32("(float)(re*re + im*im) + (float)EPS"), ")"});
}

}  // namespace

int complex_element_bytes(Precision precision) {
  switch (precision) {
    case Precision::kHalf:
      return 4;
    case Precision::kDouble:
      return 16;
    case Precision::kFloat:
      break;
  }
  // Float, and any value outside the enumeration, ends here.
  return 8;
}

std::string output_kind_store(const Backend& dialect, OutputKind kind, Precision precision,
                              std::string_view compute_type, std::string_view dest,
                              std::string_view re, std::string_view im) {
  if (kind == OutputKind::kComplex) {
    return cat({dest, " = ", dialect.complex_value(precision, re, im), ";"});
  }
  const std::string value = real_kind_value(dialect, kind, compute_type == "double");
  // The braces keep re and im local, so one scope can hold several stores, and each operand text
  // is evaluated once however often the value uses it. The operand texts must not use the names re
  // or im themselves, because the new locals would hide the outer ones.
  return cat({"{ ", compute_type, " re=", re, ", im=", im, "; ", dest, " = ",
              dialect.store_convert(precision, value), "; }"});
}

// Complex has no gradient factor of its own; it gets the dB lines like every kind but
// magnitude and power.
void KernelBody::output_kind_grad(OutputKind kind, std::string_view z, std::string_view g,
                                  std::string_view eps) {
  // Leaves the local c, the real factor that multiplies z to give the gradient: d(re^2 + im^2)/d
  // re is 2 re, hence c = 2g for power. The lines declare pw, c and sometimes mag, so they fit
  // once per scope.
  const std::string t = scalar();
  line("$ pw = $.x*$.x + $.y*$.y;", t, z, z, z, z);
  if (kind == OutputKind::kPower) {
    line("$ c = ($)2 * $;", t, t, g);
  } else if (kind == OutputKind::kMagnitude) {
    line("$ mag = $;", t,
         precision_ == Precision::kDouble ? std::string("sqrt(pw)")
                                          : dialect_.sqrt_f32("(float)pw"));
    // For z = 3 + 4i and g = 1, mag is 5 and c is 0.2, a gradient of (0.6, 0.8). At or near zero
    // the direction re/mag is undefined, and c becomes 0 instead of a division by zero.
    line("$ c = (mag > ($)1e-12) ? $/mag : ($)0;", t, t, g, t);
  } else {
    line("$ c = ($)$ * $ / (pw + $);", t, t, kDbPowerGradFactor, g, eps);
  }
}

// Same factors as output_kind_grad without the pw local or a dB branch: every kind but magnitude
// gets the power factor.
void KernelBody::mag_power_grad(OutputKind kind, std::string_view z, std::string_view g) {
  const std::string t = scalar();
  if (kind == OutputKind::kMagnitude) {
    const std::string sum = cat({z, ".x*", z, ".x + ", z, ".y*", z, ".y"});
    line("$ mag = $;", t,
         precision_ == Precision::kDouble ? cat({"sqrt(", sum, ")"})
                                          : dialect_.sqrt_f32(cat({"(float)(", sum, ")"})));
    line("$ c = (mag > ($)1e-12) ? $/mag : ($)0;", t, t, g, t);
  } else {
    line("$ c = ($)2 * $;", t, t, g);
  }
}

}  // namespace wispen::codegen
