/*
 * Generates the kernel that carries a gradient g with respect to the CQT output back to a complex
 * gradient gc with respect to the coefficients. For complex output g is copied; for the real kinds
 * the coefficient (re, im) is computed again from S and multiplied by a real factor s that depends
 * on the kind. The source text, key and launch contract are built together, so a new kernel
 * argument has to go into both the declaration and the name list.
 */
#include <stdexcept>
#include <string>

#include "codegen/kernel_def.h"
#include "codegen/kernels/cqt/cqt_gradient_kernels.h"
#include "codegen/kernels/cqt/cqt_kernel_parts.h"
#include "codegen/kernels/cqt/cqt_kernels.h"
#include "codegen/prelude.h"
#include "common/checks.h"

namespace wispen::codegen {

GeneratedKernel gen_cqtgc_kernel(Precision prec, OutputKind kind, const Backend& dialect) {
  cqt_detail::check_cqt_precision(prec, "wispen_cqtgc");
  const int kind_code = static_cast<int>(kind);
  // The chain of kinds below ends in a plain else, so without this check an out-of-range value
  // would silently get the logarithmic formula.
  check_arg<std::invalid_argument>(kind_code >= 0 && kind_code <= 3,
                                   "wispen_cqtgc: unknown output kind");
  const Backend& d = dialect;
  const std::string t = d.scalar_type(prec);
  KernelDef def("wispen_cqtgc", d);
  def.add_input("cplx", "S");
  def.add_output("cplx", "gc");
  def.add_input(kind == OutputKind::kComplex ? std::string("cplx") : t, "g");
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
  elementwise_prologue(b, "q", "(I64)rows * nf", "batch", "I64 k = q / nf, t = q % nf;");
  // g spans all n_bins rows while gc holds just this call's rows: with row_lo = 12, k = 3 reads
  // row 15 of g and writes row 3 of gc.
  b.line("I64 gi = ((I64)batch * n_bins + row_lo + k) * nf + t;");
  b.line("I64 ci = ((I64)batch * rows + k) * nf + t;");
  if (kind == OutputKind::kComplex) {
    b.line("gc[ci] = g[gi];");
  } else {
    emit_cqt_bin_dot(b, t);
    b.line("$ gv = g[gi], s = ($)0;", t, t);
    if (kind == OutputKind::kMagnitude) {
      b.line("$ p = re * re + im * im;", t);
      b.line("$ y = $;", t, prec == Precision::kDouble ? std::string("sqrt(p)") : d.sqrt_f32("p"));
      // A zero coefficient has no direction: its gradient is 0.
      b.line("if (y > ($)0) s = gv / y;", t);
    } else if (kind == OutputKind::kPower) {
      b.line("s = ($)2 * gv;", t);
    } else {
      b.line("$ p = re * re + im * im;", t);
      // Follows from 10 * log10(p + eps), whose derivative by re is (20 / ln 10) * re / (p + eps);
      // re and im are multiplied in below.
      b.line("s = gv * ($)8.685889638065036 / (p + eps);", t);
    }
    b.line("gc[ci] = cmk(s * re, s * im);");
  }
  GeneratedKernel k;
  k.source = d.precision_include(prec) + complex_prelude(d, prec) + def.head() + b.str() + "}\n";
  k.key = shape_key("cqt_gc_", {mode_code(prec), kind_code});
  k.launch =
      cqt_detail::cqt_contract("wispen_cqtgc", {"S", "gc", "g", "br", "bi", "nfl", "nb", "rows",
                                                "nf", "n_bins", "row_lo", "eps", "blo", "bhi"});
  return k;
}

}  // namespace wispen::codegen
