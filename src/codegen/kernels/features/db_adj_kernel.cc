/*
 * Builds the source text of the gradient of the decibel conversion. Without the floor each value
 * is handled on its own. With it the block makes three passes over the row: find the peak, total
 * the gradient lost to the floor while counting the tied peaks, then write gS. The passes share
 * red0 and red1, so barriers separate each reuse.
 */
#include <string>

#include "codegen/kernel_def.h"
#include "codegen/kernels/features/db_kernels.h"
#include "codegen/prelude.h"

namespace wispen::codegen {
namespace {

// The sum or maximum tree over red0 (and red1) from 128 down to 1, a barrier after each step.
void emit_tree(KernelBody& b, const std::string& step) {
  // A step may write slots below s and read slots s to 2s - 1; then no thread reads a slot that
  // another writes in the same step.
  b.line("  for (int s = 128; s > 0; s >>= 1) {");
  b.line("    $", step);
  b.line("    $", b.dialect().barrier());
  b.line("  }");
}

}  // namespace

GeneratedKernel gen_db_adj_kernel(Precision prec, const Backend& backend) {
  const Backend& d = backend;
  const std::string t = d.scalar_type(prec);
  const std::string log_v = db_log_expr(prec, d, "v");
  std::string src = d.precision_include(prec) + codegen_prelude(d);
  KernelDef def("wispen_db_adj", d);
  def.add_input(t, "S");
  def.add_input(t, "g");
  def.add_output(t, "gS");
  def.add_scalar("I64", "n");
  def.add_scalar(t, "mul");
  def.add_scalar(t, "amin");
  def.add_scalar(t, "topdb");
  def.add_scalar("int", "hastop");
  def.set_shared("char", "smem");
  src += def.head();
  src += "  " + d.plain_ptr(t) + " red0 = (" + d.plain_ptr(t) + ")smem;\n";
  src +=
      "  " + d.plain_ptr(t) + " red1 = (" + d.plain_ptr(t) + ")(smem + 256 * sizeof(" + t + "));\n";
  KernelBody b(prec, d);
  emit_db_row_prologue(b, prec);
  // This text and the one for u are pasted into several passes, so u is computed by the same
  // expression each time and can be compared with pk for equality.
  const std::string clamp = format_template("$ v = ($)S[base + i]; if (v < amin) v = amin;", t, t);
  // u carries no cref: a common offset moves every value and the peak alike.
  const std::string u = format_template("$ u = mul * $ * inv10;", t, log_v);
  b.line("if (hastop != 0) {");
  b.line("  for (I64 i = tid; i < n; i += 256) {");
  b.line("    $", clamp);
  b.line("    $", u);
  b.line("    if (u > pk) pk = u;");
  b.line("  }");
  b.line("  red0[tid] = pk;");
  b.line("  $", d.barrier());
  emit_tree(b, "if (tid < s && red0[tid + s] > red0[tid]) red0[tid] = red0[tid + s];");
  b.line("  pk = red0[0];");
  // Every thread must have copied the peak before thread 0 stores its routed sum in red0[0].
  b.line("  $", d.barrier());
  b.line("  $ routed = ($)0, nmax = ($)0;", t, t, t);
  b.line("  $ lo = pk - topdb;", t);
  // A value clamped to the floor passes all of its gradient to the peak, one exactly on it half.
  b.line("  for (I64 i = tid; i < n; i += 256) {");
  b.line("    $", clamp);
  b.line("    $", u);
  b.line("    if (u == pk) nmax += ($)1;", t);
  b.line("    if (u < lo) routed += ($)g[base + i];", t);
  b.line("    else if (u == lo) routed += ($)0.5 * ($)g[base + i];", t, t);
  b.line("  }");
  b.line("  red0[tid] = routed; red1[tid] = nmax;");
  b.line("  $", d.barrier());
  emit_tree(b, "if (tid < s) { red0[tid] += red0[tid + s]; red1[tid] += red1[tid + s]; }");
  // With topdb 80, u values -100, -80, -30, 0, 0 and g all 1, routed is 1 + 0.5 and nmax is 2, so
  // each peak gets 0.75 more. The row then passes on 0 + 0.5 + 1 + 1.75 + 1.75 = 5, all that came
  // in.
  b.line("  $ share = red0[0] / red1[0];", t);
  b.line("  for (I64 i = tid; i < n; i += 256) {");
  b.line("    $ s = ($)S[base + i];", t, t);
  b.line("    $ v = s < amin ? amin : s;", t);
  b.line("    $", u);
  b.line("    $ kept = u > lo ? ($)1 : (u == lo ? ($)0.5 : ($)0);", t, t, t, t);
  b.line("    $ gd = ($)g[base + i] * kept + (u == pk ? share : ($)0);", t, t, t);
  // The derivative of mul * log10(v) is mul * inv10 / v. An input below amin was replaced by a
  // constant, so it gets zero even where it ties with the peak.
  b.line("    gS[base + i] = s < amin ? ($)0 : gd * mul * inv10 / v;", t);
  b.line("  }");
  b.line("  return;");
  b.line("}");
  b.line("for (I64 i = tid; i < n; i += 256) {");
  b.line("  $ s = ($)S[base + i];", t, t);
  b.line("  gS[base + i] = s < amin ? ($)0 : ($)g[base + i] * mul * inv10 / s;", t, t);
  b.line("}");
  GeneratedKernel k;
  k.source = src + b.str() + "}\n";
  k.key = shape_key("db_adj_", {static_cast<long long>(prec)});
  k.launch.entry = "wispen_db_adj";
  k.launch.block = kDbBlock;
  // Two arrays of 256 entries: 2048 bytes in float, 4096 in double.
  k.launch.shared_bytes = 2 * kDbBlock * (prec == Precision::kDouble ? 8u : 4u);
  k.launch.params = {"S", "g", "gS", "n", "mul", "amin", "topdb", "hastop"};
  return k;
}

}  // namespace wispen::codegen
