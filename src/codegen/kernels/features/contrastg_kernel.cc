/*
 * Builds the source text of the forward contrast kernel that finds its means from histograms
 * instead of a sort. All 256 threads take part in the range, the threshold search and the sums;
 * thread 0 alone completes the two means and writes the cell. The search and the sums run in float
 * whatever prec is, and the means are converted to the prec type just before the contrast is
 * taken.
 */
#include <string>

#include "codegen/kernel_def.h"
#include "codegen/kernels/features/contrast_kernels.h"
#include "codegen/prelude.h"

namespace wispen::codegen {

GeneratedKernel gen_contrastg_kernel(Precision prec, Precision io_prec, const Backend& backend) {
  const Backend& d = backend;
  const std::string t = d.scalar_type(prec);
  const std::string s = d.scalar_type(io_prec);
  std::string src = d.precision_include(io_prec) + codegen_prelude(d);
  KernelDef def("wispen_contrastg", d);
  def.add_input(s, "M");
  def.add_output(s, "out");
  def.add_input("int", "bt");
  def.add_input("int", "bq");
  def.add_scalar("I64", "n");
  def.add_scalar("int", "nbands");
  def.add_scalar(t, "amin");
  def.add_scalar("int", "linear");
  def.set_shared("char", "smem");
  src += def.head();
  src += "  TG float* red = (TG float*)smem;\n";
  src += "  TG int* hist = (TG int*)(smem + 256 * 4);\n";
  src += "  TG float* shf = (TG float*)(smem + 512 * 4);\n";
  src += "  TG int* shi = (TG int*)(smem + 520 * 4);\n";
  KernelBody b(prec, d);
  const std::string row = d.block_index_x();
  emit_contrast_band_head(b);
  emit_contrastg_min_max(b);
  // Replaces each thread's own partial bounds with those of the whole band.
  b.emit("mn = shf[0]; mx = shf[1];");
  b.emit("float rng = mx - mn;");
  // Equal values (and an empty band) have no contrast; every thread reads the same bounds.
  b.emit("if (rng <= 0.0f) {");
  b.line("  if (tid == 0) { $ r0 = linear ? ($)0 : ($)0; out[(I64)$ * nbands + band] = $; }", t, t,
         t, row, d.store_convert(io_prec, "r0"));
  // All threads take this exit together, so none is left waiting at a later barrier.
  b.emit("  return;");
  b.emit("}");
  emit_contrastg_sides(b, false);
  emit_contrastg_sums(b);
  // The q - cnt values still missing at each end count at the centre of the threshold's bin.
  b.emit("if (tid == 0) {");
  b.emit("  float fw2 = rng / 65536.0f;");
  // With q = 4 and cnt[0] = 3, three values are summed exactly and the fourth counts as mn +
  // thr[0] plus half a fine bin.
  b.emit("  float vlo = shf[3] + (q - cnt[0]) * (mn + thr[0] + 0.5f * fw2);");
  // Distances on this side run down from mx, so the threshold and the half bin are subtracted.
  b.emit("  float phi = red[0] + (q - cnt[1]) * (mx - thr[1] - 0.5f * fw2);");
  b.line("  $ vv = ($)(vlo / q), pv = ($)(phi / q);", t, t, t);
  emit_contrast_value(b, t);
  b.line("  out[(I64)$ * nbands + band] = $;", row, d.store_convert(io_prec, "r"));
  b.emit("}");
  GeneratedKernel k;
  k.source = src + b.str() + "}\n";
  k.key = contrastg_key(prec, io_prec);
  k.launch.entry = "wispen_contrastg";
  k.launch.block = 256;
  k.launch.shared_bytes = kContrastHistogramShared;
  k.launch.params = {"M", "out", "bt", "bq", "n", "nbands", "amin", "linear"};
  return k;
}

}  // namespace wispen::codegen
