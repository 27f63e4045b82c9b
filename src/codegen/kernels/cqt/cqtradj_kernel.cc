/*
 * Generates the kernel that applies the conjugate transpose of the weight matrix br + i*bi to the
 * coefficient gradient gc, giving the spectrum gradient gS. Each output element is one frame t and
 * one bin i and gathers from the rows k, so no two threads write the same place.
 */
#include <string>

#include "codegen/kernel_def.h"
#include "codegen/kernels/cqt/cqt_gradient_kernels.h"
#include "codegen/kernels/cqt/cqt_kernel_parts.h"
#include "codegen/prelude.h"

namespace wispen::codegen {

GeneratedKernel gen_cqtradj_kernel(Precision prec, const Backend& dialect) {
  cqt_detail::check_cqt_precision(prec, "wispen_cqtradj");
  const Backend& d = dialect;
  const std::string t = d.scalar_type(prec);
  KernelDef def("wispen_cqtradj", d);
  def.add_input("cplx", "gc");
  def.add_output("cplx", "gS");
  def.add_input(t, "br");
  def.add_input(t, "bi");
  def.add_scalar("I64", "nfl");
  def.add_scalar("int", "nb");
  def.add_scalar("int", "rows");
  def.add_scalar("I64", "nf");
  def.add_input("int", "klo");
  def.add_input("int", "khi");
  KernelBody b(prec, d);
  elementwise_prologue(b, "q", "nf * nb", "batch", "I64 t = q / nb, i = q % nb;");
  b.line("$ ar = ($)0, ai = ($)0;", t, t, t);
  // Only the rows klo[i] … khi[i] can be nonzero in column i.
  b.line("for (int k = klo[i]; k <= khi[i]; ++k) {");
  b.line("  $ wr = br[(I64)k * nb + i], wi = bi[(I64)k * nb + i];", t);
  b.line("  cplx c = gc[((I64)batch * rows + k) * nf + t];");
  // Adds conj(w) * c: w = (1, 2) and c = (3, 4) give 1*3 + 2*4 = 11 and 1*4 - 2*3 = -2.
  b.line("  ar += wr * c.x + wi * c.y;");
  b.line("  ai += wr * c.y - wi * c.x;");
  b.line("}");
  // Batches lie nfl frames apart although nf are written, so nfl must be at least nf. A column
  // with klo > khi stores zero.
  b.line("gS[(batch * nfl + t) * nb + i] = cmk(ar, ai);");
  GeneratedKernel k;
  k.source = d.precision_include(prec) + complex_prelude(d, prec) + def.head() + b.str() + "}\n";
  k.key = shape_key("cqt_radj_", {mode_code(prec)});
  k.launch = cqt_detail::cqt_contract(
      "wispen_cqtradj", {"gc", "gS", "br", "bi", "nfl", "nb", "rows", "nf", "klo", "khi"});
  return k;
}

}  // namespace wispen::codegen
