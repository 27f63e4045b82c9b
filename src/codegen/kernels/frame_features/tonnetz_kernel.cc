/*
 * Generates the forward tonal projection, one thread per chroma row, reading twelve values and
 * writing six. No thread depends on another, so the kernel needs neither shared memory nor
 * barriers.
 */
#include <string>

#include "codegen/kernel_def.h"
#include "codegen/kernels/frame_features/frame_feature_kernels.h"
#include "codegen/prelude.h"

namespace wispen::codegen {

// One thread per chroma row: the six tonal-centroid projections divided by the chroma sum; a
// row whose sum is not positive gives six zeros.
GeneratedKernel gen_tonnetz_kernel(Precision compute, Precision storage, const Backend& backend) {
  const Backend& d = backend;
  const std::string ct = d.scalar_type(compute);
  const std::string st = d.scalar_type(storage);
  std::string src = d.precision_include(storage) + codegen_prelude(d);
  // Emitted ahead of the kernel head because the body calls it, and in the compute type so that
  // half storage does not round the coefficients.
  src += emit_tonnetz_basis_function(ct, d);
  KernelDef def("wispen_tonnetz", d);
  def.add_input(st, "c");
  def.add_output(st, "out");
  def.add_scalar("I64", "rows");
  src += def.head();
  KernelBody b(compute, d);
  // Thread 44 of block 1 takes row 300; threads past the last row return at once.
  b.line("I64 row = (I64)$ * 256 + $;", d.block_index_x(), d.thread_index());
  b.line("if (row >= rows) return;");
  b.line("$ sum = ($)0;", ct, ct);
  b.line("for (int p = 0; p < 12; ++p) sum += ($)c[row * 12 + p];", ct);
  b.line("for (int d = 0; d < 6; ++d) {");
  b.line("  $ value = ($)0;", ct, ct);
  b.line("  for (int p = 0; p < 12; ++p)");
  b.line("    value += wispen_tonnetz_basis(d, p) * ($)c[row * 12 + p];", ct);
  // The test sits inside the store, so a row with a non-positive sum still writes its six outputs,
  // and conversion to storage happens after the division.
  b.line("  out[row * 6 + d] = $;",
         d.store_convert(storage, "sum > 0 ? value / sum : (" + ct + ")0"));
  b.line("}");
  GeneratedKernel k;
  k.source = src + b.str() + "}\n";
  k.launch.entry = "wispen_tonnetz";
  k.launch.block = kFrameFeatureBlock;
  k.launch.params = {"c", "out", "rows"};
  return k;
}

}  // namespace wispen::codegen
