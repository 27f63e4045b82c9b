/*
 * Builds the source text of the kernel that turns decibels back into linear values. Each thread
 * handles one element with no shared state, and the power of ten is computed as an exponential.
 */
#include <string>

#include "codegen/kernel_def.h"
#include "codegen/kernels/features/db_kernels.h"
#include "codegen/kernels/framed/feature_epilogue.h"
#include "codegen/prelude.h"

namespace wispen::codegen {

GeneratedKernel gen_db_inv_kernel(Precision prec, const Backend& backend) {
  const Backend& d = backend;
  const std::string t = d.scalar_type(prec);
  std::string src = d.precision_include(prec) + codegen_prelude(d);
  KernelDef def("wispen_db_inv", d);
  def.add_input(t, "D");
  def.add_output(t, "out");
  def.add_scalar("I64", "total");
  def.add_scalar(t, "mul");
  def.add_scalar(t, "ref");
  src += def.head();
  KernelBody b(prec, d);
  // Uses 10^x = e^(x ln 10): D = 20 with mul = 10 gives e^4.605 = 100, before ref.
  const std::string arg = "($)D[i] / mul * ($)2.302585092994046";
  const std::string scaled = format_template(arg, t, t);
  const std::string e = emit_exp_expr(prec == Precision::kDouble, d, scaled);
  b.line("I64 i = (I64)$ * 256 + $;", d.block_index_x(), d.thread_index());
  // With total 300 the second block has work for 44 threads; the others do nothing.
  b.line("if (i < total)");
  b.line("  out[i] = ref * $;", e);
  GeneratedKernel k;
  k.source = src + b.str() + "}\n";
  k.key = shape_key("db_inv_", {static_cast<long long>(prec)});
  k.launch.entry = "wispen_db_inv";
  k.launch.block = kDbBlock;
  k.launch.params = {"D", "out", "total", "mul", "ref"};
  return k;
}

}  // namespace wispen::codegen
