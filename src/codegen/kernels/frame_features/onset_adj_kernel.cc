#include <string>

#include "codegen/kernel_def.h"
#include "codegen/kernels/frame_features/frame_feature_kernels.h"
#include "codegen/prelude.h"

namespace wispen::codegen {

// One block per row, each thread a strided set of bins: a bin passes gy/bins of its own frame
// where it rose and −gy/bins of the next frame where that one rose from it. The strict
// comparisons match the forward's d > 0, so a flat bin passes nothing.
GeneratedKernel gen_onset_adj_kernel(Precision precision, const Backend& backend) {
  const Backend& d = backend;
  const std::string t = d.scalar_type(precision);
  std::string src = d.precision_include(precision) + codegen_prelude(d);
  KernelDef def("wispen_onset_adj", d);
  def.add_input(t, "m");
  def.add_input(t, "gy");
  def.add_output(t, "gm");
  def.add_scalar("I64", "frames");
  def.add_scalar("I64", "bins");
  src += def.head();
  KernelBody b(precision, d);
  b.line("I64 row = (I64)$;", d.block_index_x());
  b.line("I64 frame = row % frames;");
  b.line("for (I64 k = $; k < bins; k += 256) {", d.thread_index());
  b.line("  $ g = ($)0;", t, t);
  b.line("  if (frame > 0 && m[row * bins + k] > m[(row - 1) * bins + k])");
  b.line("    g += gy[row] / ($)bins;", t);
  b.line("  if (frame + 1 < frames && m[(row + 1) * bins + k] > m[row * bins + k])");
  b.line("    g -= gy[row + 1] / ($)bins;", t);
  b.line("  gm[row * bins + k] = g;");
  b.line("}");
  GeneratedKernel k;
  k.source = src + b.str() + "}\n";
  k.launch.entry = "wispen_onset_adj";
  k.launch.block = kFrameFeatureBlock;
  k.launch.params = {"m", "gy", "gm", "frames", "bins"};
  return k;
}

}  // namespace wispen::codegen
