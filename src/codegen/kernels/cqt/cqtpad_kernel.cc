/*
 * Generates the kernel that copies each row of n samples into a row of plen samples, starting pad
 * places in, and converts from the input's storage precision to the working precision.
 */
#include <string>

#include "codegen/kernel_def.h"
#include "codegen/kernels/cqt/cqt_kernel_parts.h"
#include "codegen/kernels/cqt/cqt_kernels.h"
#include "codegen/prelude.h"

namespace wispen::codegen {

GeneratedKernel gen_cqtpad_kernel(Precision prec, Precision in_flag, const Backend& dialect) {
  cqt_detail::check_cqt_precision(prec, "wispen_cqtpad");
  const Backend& d = dialect;
  const Precision in = cqt_storage(prec, in_flag);
  const std::string t = d.scalar_type(prec);
  KernelDef def("wispen_cqtpad", d);
  def.add_input(d.scalar_type(in), "x");
  def.add_output(t, "out");
  def.add_scalar("I64", "n");
  def.add_scalar("I64", "plen");
  def.add_scalar("int", "pad");
  KernelBody b(prec, d);
  // pad + n must not exceed plen, or a row would run into the next. With n = 10, plen = 18 and pad
  // = 4, sample 2 of row 1 moves from x[12] to out[24].
  elementwise_prologue(b, "j", "n", "row", "");
  // The pad regions are not written: the driver zeroes the buffer once.
  b.line("out[row * plen + pad + j] = ($)x[row * n + j];", t);
  GeneratedKernel k;
  k.source = precision_include(d, in, prec) + codegen_prelude(d) + def.head() + b.str() + "}\n";
  k.key = shape_key("cqt_pad_", {mode_code(prec), mode_code(in)});
  k.launch = cqt_detail::cqt_contract("wispen_cqtpad", {"x", "out", "n", "plen", "pad"});
  return k;
}

}  // namespace wispen::codegen
