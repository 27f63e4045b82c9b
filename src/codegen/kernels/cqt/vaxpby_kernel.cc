/*
 * Generates the kernel that computes y = a * x + c * y in place for a batch of vectors, with one
 * pair of factors per row.
 */
#include <string>

#include "codegen/kernel_def.h"
#include "codegen/kernels/cqt/cg_kernels.h"
#include "codegen/kernels/cqt/cqt_kernel_parts.h"
#include "codegen/prelude.h"

namespace wispen::codegen {

GeneratedKernel gen_vaxpby_kernel(Precision prec, const Backend& dialect) {
  cqt_detail::check_cqt_precision(prec, "wispen_vaxpby");
  const Backend& d = dialect;
  const std::string s = d.scalar_type(prec);
  KernelDef def("wispen_vaxpby", d);
  def.add_input(s, "x");
  def.add_output(s, "y");
  def.add_input(s, "a");
  def.add_input(s, "c");
  def.add_scalar("I64", "n");
  KernelBody b(prec, d);
  // A block covers 256 elements, so thread 5 of block 2 handles element 517; threads at or past n
  // do nothing.
  b.line("I64 i = (I64)$ * 256 + $;", d.block_index_x(), d.thread_index());
  b.line("int batch = $;", d.block_index_y());
  b.line("if (i < n) {");
  b.line("  I64 o = (I64)batch * n + i;");
  // y is read although it is declared as an output, so it must be initialised even when c is 0,
  // since 0 times NaN is NaN.
  b.line("  y[o] = a[batch] * x[o] + c[batch] * y[o];");
  b.line("}");
  GeneratedKernel k;
  k.source = d.precision_include(prec) + codegen_prelude(d) + def.head() + b.str() + "}\n";
  k.key = shape_key("cg_vaxpby_", {mode_code(prec)});
  k.launch = cqt_detail::cqt_contract("wispen_vaxpby", {"x", "y", "a", "c", "n"});
  return k;
}

}  // namespace wispen::codegen
