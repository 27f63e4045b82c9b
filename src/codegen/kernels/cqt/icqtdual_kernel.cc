/*
 * Generates the kernel that builds the half spectrum of each frame from CQT coefficients. Each
 * output element, frame t and bin j, is the sum over the rows k of a coefficient from C times an
 * entry of the table D.
 */
#include <string>

#include "codegen/kernel_def.h"
#include "codegen/kernels/cqt/cqt_kernel_parts.h"
#include "codegen/kernels/cqt/icqt_kernels.h"
#include "codegen/prelude.h"

namespace wispen::codegen {

GeneratedKernel gen_icqtdual_kernel(Precision prec, const Backend& dialect) {
  cqt_detail::check_cqt_precision(prec, "wispen_icqtdual");
  const Backend& d = dialect;
  KernelDef def("wispen_icqtdual", d);
  def.add_input("cplx", "C");
  def.add_output("cplx", "Xf");
  def.add_input("cplx", "D");
  def.add_scalar("I64", "nf");
  def.add_scalar("int", "half_f");
  def.add_scalar("int", "half_d");
  def.add_scalar("int", "rows");
  def.add_scalar("int", "n_bins");
  def.add_scalar("int", "row_lo");
  KernelBody b(prec, d);
  elementwise_prologue(b, "g", "nf * half_f", "batch",
                       "I64 t = g / half_f; int j = (int)(g % half_f);");
  b.line("cplx acc = cmk(0, 0);");
  // Bins past the dual frame stay zero: the longer inverse FFT interpolates the frame.
  b.line("if (j < half_d) {");
  b.line("  for (int k = 0; k < rows; ++k)");
  // C is offset by row_lo because it holds n_bins rows, while D starts at k = 0. Rows of D are
  // half_d wide, so the test on j also keeps this read inside row k.
  b.line("    acc = cadd(acc, cmul(C[((I64)batch * n_bins + row_lo + k) * nf + t],");
  b.line("                         D[(I64)k * half_d + j]));");
  b.line("}");
  // Here the bins of a frame are contiguous, whereas C keeps the frames of a row together: nf =
  // 10, half_f = 5, batch 1, t = 2, j = 3 goes to (10 + 2) * 5 + 3 = 63.
  b.line("Xf[((I64)batch * nf + t) * half_f + j] = acc;");
  GeneratedKernel k;
  k.source = d.precision_include(prec) + complex_prelude(d, prec) + def.head() + b.str() + "}\n";
  k.key = shape_key("icqt_dual_", {mode_code(prec)});
  k.launch = cqt_detail::cqt_contract(
      "wispen_icqtdual", {"C", "Xf", "D", "nf", "half_f", "half_d", "rows", "n_bins", "row_lo"});
  return k;
}

}  // namespace wispen::codegen
