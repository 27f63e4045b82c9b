/*
 * Generates the kernel that reduces spectrum frames S to CQT coefficients and stores them as
 * complex values, magnitudes, powers or decibels. Each output element is one row k and one frame
 * t: emit_cqt_bin_dot supplies re and im, and the output kind decides what is made of them. The
 * arithmetic runs in the working precision, and the value is converted to the output precision at
 * the store.
 */
#include <stdexcept>
#include <string>

#include "codegen/kernel_def.h"
#include "codegen/kernels/cqt/cqt_kernel_parts.h"
#include "codegen/kernels/cqt/cqt_kernels.h"
#include "codegen/prelude.h"
#include "common/checks.h"

namespace wispen::codegen {

GeneratedKernel gen_cqtred_kernel(Precision prec, OutputKind kind, Precision out_flag,
                                  const Backend& dialect) {
  cqt_detail::check_cqt_precision(prec, "wispen_cqtred");
  const int kind_code = static_cast<int>(kind);
  // The last branch below treats every remaining kind as logarithmic, so an unknown value has to
  // be stopped here.
  check_arg<std::invalid_argument>(kind_code >= 0 && kind_code <= 3,
                                   "wispen_cqtred: unknown output kind");
  const Backend& d = dialect;
  const Precision out = cqt_storage(prec, out_flag);
  const std::string t = d.scalar_type(prec);
  // The prelude's cplx has the working precision, so a complex output in another precision needs
  // the dialect's own two-component type.
  const std::string to = kind != OutputKind::kComplex ? d.scalar_type(out)
                         : out == prec                ? std::string("cplx")
                                                      : d.vector2_type(out);
  KernelDef def("wispen_cqtred", d);
  def.add_input("cplx", "S");
  def.add_output(to, "out");
  def.add_input(t, "br");
  def.add_input(t, "bi");
  def.add_scalar("I64", "nfl");
  def.add_scalar("int", "nb");
  def.add_scalar("int", "rows");
  def.add_scalar("I64", "nf");
  def.add_scalar("int", "n_bins");
  def.add_scalar("int", "row_lo");
  def.add_scalar(t, "eps");
  def.add_input("int", "blo");
  def.add_input("int", "bhi");
  KernelBody b(prec, d);
  elementwise_prologue(b, "g", "(I64)rows * nf", "batch", "I64 k = g / nf, t = g % nf;");
  emit_cqt_bin_dot(b, t);
  // Rows land at row_lo within the n_bins rows of a batch: n_bins = 84, row_lo = 72, k = 5 in
  // batch 1 is row 84 + 77 = 161.
  b.line("I64 idx = ((I64)batch * n_bins + row_lo + k) * nf + t;");
  const bool dbl = prec == Precision::kDouble;
  if (kind == OutputKind::kComplex) {
    b.line("out[idx] = $;", d.complex_value(out, "re", "im"));
  } else {
    // For the logarithmic kind a positive eps keeps the result finite at p = 0; with a negligible
    // eps, p = 100 gives 20.
    b.line("$ p = re * re + im * im;", t);
    std::string v;
    if (kind == OutputKind::kMagnitude)
      v = dbl ? std::string("sqrt(p)") : d.sqrt_f32("p");
    else if (kind == OutputKind::kPower)
      v = "p";
    else
      v = dbl ? std::string("10.0 * log10(p + eps)") : "10.0f * " + d.log10_f32("p + eps");
    b.line("out[idx] = $;", d.store_convert(out, v));
  }
  GeneratedKernel k;
  k.source =
      precision_include(d, out, prec) + complex_prelude(d, prec) + def.head() + b.str() + "}\n";
  k.key = shape_key("cqt_red_", {mode_code(prec), kind_code, mode_code(out)});
  k.launch = cqt_detail::cqt_contract(
      "wispen_cqtred",
      {"S", "out", "br", "bi", "nfl", "nb", "rows", "nf", "n_bins", "row_lo", "eps", "blo", "bhi"});
  return k;
}

}  // namespace wispen::codegen
