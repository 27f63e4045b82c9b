/*
 * Generates a kernel that adds the middle n values of each padded gradient row onto a level
 * gradient, leaving out both pads.
 */
#include <string>

#include "codegen/kernel_def.h"
#include "codegen/kernels/cqt/cqt_gradient_kernels.h"
#include "codegen/kernels/cqt/cqt_kernel_parts.h"
#include "codegen/prelude.h"

namespace wispen::codegen {

GeneratedKernel gen_cqtaddsl_kernel(Precision prec, const Backend& dialect) {
  cqt_detail::check_cqt_precision(prec, "wispen_cqtaddsl");
  const Backend& d = dialect;
  const std::string t = d.scalar_type(prec);
  KernelDef def("wispen_cqtaddsl", d);
  def.add_input(t, "gx");
  // Declared as an output but also read: the kernel accumulates, so glev must hold defined values
  // before the launch.
  def.add_output(t, "glev");
  def.add_scalar("I64", "plen");
  def.add_scalar("int", "pad");
  def.add_scalar("I64", "n");
  KernelBody b(prec, d);
  // With n = 4, pad = 2, plen = 8, row 1 at j = 0 adds gx[10] to glev[4].
  elementwise_prologue(b, "j", "n", "row", "");
  // The gradient that falls on the zero pads has no sample to go to.
  b.line("glev[row * n + j] += gx[row * plen + pad + j];");
  GeneratedKernel k;
  k.source = d.precision_include(prec) + codegen_prelude(d) + def.head() + b.str() + "}\n";
  k.key = shape_key("cqt_addsl_", {mode_code(prec)});
  k.launch = cqt_detail::cqt_contract("wispen_cqtaddsl", {"gx", "glev", "plen", "pad", "n"});
  return k;
}

}  // namespace wispen::codegen
