#include <string>

#include "codegen/kernel_def.h"
#include "codegen/kernels/cqt/cqt_gradient_kernels.h"
#include "codegen/kernels/cqt/cqt_kernel_parts.h"
#include "codegen/prelude.h"

namespace wispen::codegen {

GeneratedKernel gen_hbadj_kernel(Precision prec, const Backend& dialect) {
  cqt_detail::check_cqt_precision(prec, "wispen_hbadj");
  const Backend& d = dialect;
  const std::string t = d.scalar_type(prec);
  KernelDef def("wispen_hbadj", d);
  def.add_input(t, "gout");
  def.add_output(t, "gin");
  def.add_input(t, "taps");
  def.add_scalar("I64", "n");
  def.add_scalar("I64", "on");
  KernelBody b(prec, d);
  elementwise_prologue(b, "i", "n", "row", "");
  b.line("const DEV $* gb = gout + row * on;", t);
  b.line("$ acc = ($)0;", t, t);
  b.line("if (!(i & 1) && (i >> 1) < on) acc = taps[32] * gb[i >> 1];");
  // For an odd tap, i + 32 - t is even exactly when i is odd: the centre tap and the odd taps
  // never both reach one sample.
  b.line("for (int t = 1; t < 65; t += 2) {");
  b.line("  I64 num = i + 32 - t;");
  b.line("  if (num >= 0 && !(num & 1) && (num >> 1) < on) acc += taps[t] * gb[num >> 1];");
  b.line("}");
  b.line("gin[row * n + i] = acc;");
  GeneratedKernel k;
  k.source = d.precision_include(prec) + codegen_prelude(d) + def.head() + b.str() + "}\n";
  k.key = shape_key("cqt_hbadj_", {mode_code(prec)});
  k.launch = cqt_detail::cqt_contract("wispen_hbadj", {"gout", "gin", "taps", "n", "on"});
  return k;
}

}  // namespace wispen::codegen
