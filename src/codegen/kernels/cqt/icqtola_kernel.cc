/*
 * Generates the kernel that overlap-adds frames into the signal y. Each output sample works out
 * which frames cover it and adds their scaled mean to y, so repeated runs accumulate and y must
 * hold valid values beforehand.
 */
#include <string>

#include "codegen/kernel_def.h"
#include "codegen/kernels/cqt/cqt_kernel_parts.h"
#include "codegen/kernels/cqt/icqt_kernels.h"
#include "codegen/prelude.h"

namespace wispen::codegen {

GeneratedKernel gen_icqtola_kernel(Precision prec, const Backend& dialect) {
  cqt_detail::check_cqt_precision(prec, "wispen_icqtola");
  const Backend& d = dialect;
  const std::string s = d.scalar_type(prec);
  KernelDef def("wispen_icqtola", d);
  def.add_input(s, "frames");
  def.add_output(s, "y");
  def.add_scalar("I64", "T");
  def.add_scalar("I64", "nf");
  def.add_scalar("int", "span");
  def.add_scalar("int", "h");
  def.add_scalar(s, "scale");
  KernelBody b(prec, d);
  elementwise_prologue(b, "t", "T", "batch", "");
  // Frame f starts at f * h, so t / h is the last one to have started.
  b.line("I64 f_hi = t / h; if (f_hi > nf - 1) f_hi = nf - 1;");
  // For span = 8, h = 2, t = 11 the first covering frame is 3 / 2 + 1 = 2, which spans 4 to 11.
  // The branch matters because division truncates toward zero: t = 7 would give 1 and lose frame
  // 0.
  b.line("I64 f_lo = t >= span ? (t - span) / h + 1 : 0;");
  b.line("$ acc = ($)0;", s, s);
  b.line("for (I64 f = f_lo; f <= f_hi; ++f)");
  b.line("  acc += frames[((I64)batch * nf + f) * span + (t - f * h)];");
  // A sample no frame reaches sums nothing; the clamp only avoids a division by zero.
  b.line("I64 cov = f_hi - f_lo + 1; if (cov < 1) cov = 1;");
  b.line("y[(I64)batch * T + t] += acc * scale / ($)cov;", s);
  GeneratedKernel k;
  k.source = d.precision_include(prec) + codegen_prelude(d) + def.head() + b.str() + "}\n";
  k.key = shape_key("icqt_ola_", {mode_code(prec)});
  k.launch =
      cqt_detail::cqt_contract("wispen_icqtola", {"frames", "y", "T", "nf", "span", "h", "scale"});
  return k;
}

}  // namespace wispen::codegen
