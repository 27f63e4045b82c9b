#include <string>

#include "codegen/kernel_def.h"
#include "codegen/kernels/frame_features/frame_feature_kernels.h"
#include "codegen/prelude.h"

namespace wispen::codegen {

// One thread per input sample: gx = x · Σ gy / (frame_length · rms) over every frame position
// that reads the sample, found through the sample and its three reflected images (enough for
// padding up to length − 1). Frames whose rms is not positive pass nothing.
GeneratedKernel gen_rms_adj_kernel(Precision precision, const Backend& backend) {
  const Backend& d = backend;
  const std::string t = d.scalar_type(precision);
  std::string src = d.precision_include(precision) + codegen_prelude(d);
  KernelDef def("wispen_rms_adj", d);
  def.add_input(t, "x");
  def.add_input(t, "rms");
  def.add_input(t, "gy");
  def.add_output(t, "gx");
  def.add_scalar("I64", "length");
  def.add_scalar("I64", "frames");
  def.add_scalar("int", "frame_length");
  def.add_scalar("int", "hop");
  def.add_scalar("int", "pad");
  src += def.head();
  KernelBody b(precision, d);
  b.line("I64 n = (I64)$ * 256 + $;", d.block_index_x(), d.thread_index());
  b.line("I64 batch = (I64)$;", d.block_index_y());
  b.line("if (n >= length) return;");
  b.line("$ sum = ($)0;", t, t);
  b.line("I64 period = 2 * (length - 1);");
  b.line("I64 cand[4] = {n, -n, period - n, n - period};");
  b.line("for (int c = 0; c < 4; ++c) {");
  b.line("  bool duplicate = false;");
  b.line("  for (int q = 0; q < c; ++q) duplicate |= cand[q] == cand[c];");
  b.line("  if (duplicate) continue;");
  b.line("  I64 pos = cand[c] + pad;");
  b.line("  if (pos < 0 || pos >= length + 2 * (I64)pad) continue;");
  b.line("  I64 t0 = pos >= frame_length ? (pos - frame_length + hop) / hop : 0;");
  b.line("  I64 t1 = pos / hop; if (t1 >= frames) t1 = frames - 1;");
  b.line("  for (I64 t = t0; t <= t1; ++t) {");
  b.line("    $ rv = rms[batch * frames + t];", t);
  b.line("    if (rv > 0)");
  b.line("      sum += gy[batch * frames + t] / (($)frame_length * rv);", t);
  b.line("  }");
  b.line("}");
  b.line("gx[batch * length + n] = sum * x[batch * length + n];");
  GeneratedKernel k;
  k.source = src + b.str() + "}\n";
  k.launch.entry = "wispen_rms_adj";
  k.launch.block = kFrameFeatureBlock;
  k.launch.params = {"x", "rms", "gy", "gx", "length", "frames", "frame_length", "hop", "pad"};
  return k;
}

}  // namespace wispen::codegen
