/*
 * Generates the gradient of the normalized tonal projections, one thread per chroma row. The row
 * sum comes first because it decides whether a gradient exists, then a loop over the six outputs
 * gathers the term common to all pitch classes, and a last loop writes the twelve results.
 */
#include <string>

#include "codegen/kernel_def.h"
#include "codegen/kernels/frame_features/frame_feature_kernels.h"
#include "codegen/prelude.h"

namespace wispen::codegen {

// One thread per chroma row: the derivative of value_d / sum, gc_p = (Σd gy_d·B[d][p] −
// Σd gy_d·value_d / sum) / sum; zero where the forward output is the constant 0 (sum ≤ 0).
GeneratedKernel gen_tonnetz_adj_kernel(Precision precision, const Backend& backend) {
  const Backend& d = backend;
  const std::string t = d.scalar_type(precision);
  std::string src = d.precision_include(precision) + codegen_prelude(d);
  src += emit_tonnetz_basis_function(t, d);
  KernelDef def("wispen_tonnetz_adj", d);
  def.add_input(t, "c");
  def.add_input(t, "gy");
  def.add_output(t, "gc");
  def.add_scalar("I64", "rows");
  src += def.head();
  KernelBody b(precision, d);
  b.line("I64 row = (I64)$ * 256 + $;", d.block_index_x(), d.thread_index());
  b.line("if (row >= rows) return;");
  b.line("$ sum = ($)0, dot = ($)0;", t, t, t);
  b.line("for (int p = 0; p < 12; ++p) sum += c[row * 12 + p];");
  // Returning here keeps the divisions below off a zero sum, but the zeros must still be written,
  // or gc would keep its old contents.
  b.line("if (sum <= 0) {");
  b.line("  for (int p = 0; p < 12; ++p) gc[row * 12 + p] = 0;");
  b.line("  return;");
  b.line("}");
  b.line("for (int d = 0; d < 6; ++d) {");
  b.line("  $ value = ($)0;", t, t);
  b.line("  for (int p = 0; p < 12; ++p)");
  b.line("    value += wispen_tonnetz_basis(d, p) * c[row * 12 + p];");
  // Already divided by the sum once; the final division supplies the second factor of the quotient
  // rule. With gy·value = 6 and sum = 3 this adds 2.
  b.line("  dot += gy[row * 6 + d] * value / sum;");
  b.line("}");
  b.line("for (int p = 0; p < 12; ++p) {");
  b.line("  $ projected = ($)0;", t, t);
  b.line("  for (int d = 0; d < 6; ++d)");
  b.line("    projected += gy[row * 6 + d] * wispen_tonnetz_basis(d, p);");
  // `dot` spans all six outputs, so it has to be complete before this loop begins.
  b.line("  gc[row * 12 + p] = (projected - dot) / sum;");
  b.line("}");
  GeneratedKernel k;
  k.source = src + b.str() + "}\n";
  k.launch.entry = "wispen_tonnetz_adj";
  k.launch.block = kFrameFeatureBlock;
  k.launch.params = {"c", "gy", "gc", "rows"};
  return k;
}

}  // namespace wispen::codegen
