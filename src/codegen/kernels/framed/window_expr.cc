/*
 * Builds the text of a window factor, either a table read, a constant or a cosine formula
 * evaluated in the kernel. Table and constant modes return before any cosine text is made.
 */
#include "codegen/kernels/framed/window_expr.h"

#include "codegen/format.h"
#include "codegen/text_cat.h"

namespace wispen::codegen {

std::string emit_window_expr(const FramePlan& plan, const Backend& dialect, std::string_view type,
                             std::string_view index) {
  if (plan.window_mode == 0) return cat({"win[", index, "]"});
  if (plan.window_mode == 4) return cat({"(", type, ")1"});
  const bool dbl = plan.prec == Precision::kDouble;
  // Half kernels also evaluate the formula in float and cast only the result to `type`. The f
  // suffix keeps the constants from promoting the arithmetic to double.
  const std::string c = dbl ? "double" : "float";
  const std::string s = dbl ? "" : "f";
  // Angle = (step rounded to the compute type) * (position converted to it).
  const auto angle = [&](double numerator) {
    // Dividing by n_fft rather than n_fft - 1 makes the window periodic: for a Hann window with
    // n_fft = 4, positions 0 to 3 give 0, 0.5, 1, 0.5.
    return cat({"(", c, ")(", format_double(numerator / plan.n_fft), ")*(", c, ")(", index, ")"});
  };
  const std::string cos1 = dialect.cos_by_precision(plan.prec, angle(6.283185307179586));
  const std::string cast = cat({"(", type, ")"});
  if (plan.window_mode == 1) return cat({cast, "(0.5", s, " - 0.5", s, "*", cos1, ")"});
  if (plan.window_mode == 2) return cat({cast, "(0.54", s, " - 0.46", s, "*", cos1, ")"});
  const std::string cos2 = dialect.cos_by_precision(plan.prec, angle(12.566370614359172));
  return cat({cast, "(0.42", s, " - 0.5", s, "*", cos1, " + 0.08", s, "*", cos2, ")"});
}

std::string window_factor(const KernelBody& body, const FramePlan& plan, std::string_view index) {
  return emit_window_expr(plan, body.dialect(), body.dialect().scalar_type(plan.prec), index);
}

}  // namespace wispen::codegen
