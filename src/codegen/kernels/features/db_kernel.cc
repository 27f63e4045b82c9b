/*
 * Builds the source text of the forward decibel kernel. In one pass each thread converts its share
 * of the row, writes it out and tracks its own peak. If the floor is on, the block reduces those
 * peaks to one and a second pass raises low outputs in place.
 */
#include <string>

#include "codegen/kernel_def.h"
#include "codegen/kernels/features/db_kernels.h"
#include "codegen/prelude.h"

namespace wispen::codegen {

GeneratedKernel gen_db_kernel(Precision prec, const Backend& backend) {
  const Backend& d = backend;
  const std::string t = d.scalar_type(prec);
  std::string src = d.precision_include(prec) + codegen_prelude(d);
  KernelDef def("wispen_db", d);
  def.add_input(t, "S");
  def.add_output(t, "out");
  def.add_scalar("I64", "n");
  def.add_scalar(t, "mul");
  def.add_scalar(t, "amin");
  def.add_scalar(t, "cref");
  def.add_scalar(t, "topdb");
  def.add_scalar("int", "hastop");
  def.set_shared("char", "smem");
  src += def.head();
  src += "  " + d.plain_ptr(t) + " red = (" + d.plain_ptr(t) + ")smem;\n";
  KernelBody b(prec, d);
  emit_db_row_prologue(b, prec);
  b.line("for (I64 i = tid; i < n; i += 256) {");
  // The clamp comes before the logarithm, so with a positive amin a zero or negative input still
  // gives a finite result.
  b.line("  $ v = ($)S[base + i]; if (v < amin) v = amin;", t, t);
  b.line("  $ d = mul * $ * inv10 - cref;", t, db_log_expr(prec, d, "v"));
  b.line("  out[base + i] = d;");
  b.line("  if (d > pk) pk = d;");
  b.line("}");
  // hastop is an argument: the whole block leaves together, before any barrier.
  b.line("if (hastop == 0) return;");
  b.line("red[tid] = pk;");
  b.barrier();
  b.line("for (int s = 128; s > 0; s >>= 1) {");
  b.line("  if (tid < s && red[tid + s] > red[tid]) red[tid] = red[tid + s];");
  b.line("  $", d.barrier());
  b.line("}");
  // The tree's last barrier has made red[0] final, and nothing writes it afterwards, so all
  // threads read the same peak. A peak of -5 with topdb 80 gives a floor of -85.
  b.line("$ lo = red[0] - topdb;", t);
  // Each thread revisits exactly the values it wrote: no barrier between the passes.
  b.line("for (I64 i = tid; i < n; i += 256)");
  b.line("  if (out[base + i] < lo) out[base + i] = lo;");
  GeneratedKernel k;
  k.source = src + b.str() + "}\n";
  k.key = shape_key("db_", {static_cast<long long>(prec)});
  k.launch.entry = "wispen_db";
  k.launch.block = kDbBlock;
  k.launch.shared_bytes = kDbBlock * (prec == Precision::kDouble ? 8u : 4u);
  k.launch.params = {"S", "out", "n", "mul", "amin", "cref", "topdb", "hastop"};
  return k;
}

}  // namespace wispen::codegen
