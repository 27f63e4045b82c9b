/*
 * Builds the source text of the histogram form of the contrast gradient, whose shared memory does
 * not grow with the band. The block finds the band's range, a threshold per side and the sums
 * below the thresholds, from which every thread works out the same two means and gradients. Each
 * thread then revisits its own values and adds their shares to gM, so no atomic operation is
 * needed there.
 */
#include <string>

#include "codegen/kernel_def.h"
#include "codegen/kernels/features/contrast_kernels.h"
#include "codegen/prelude.h"

namespace wispen::codegen {

GeneratedKernel gen_contrastg_adj_kernel(Precision prec, Precision io_prec,
                                         const Backend& backend) {
  const Backend& d = backend;
  const std::string t = d.scalar_type(prec);
  const std::string s = d.scalar_type(io_prec);
  const std::string f = "(float)" + contrast_db_factor();
  std::string src = d.precision_include(io_prec) + codegen_prelude(d);
  KernelDef def("wispen_contrastg_adj", d);
  def.add_input(s, "M");
  def.add_input(s, "gy");
  def.add_output(s, "gM");
  def.add_input("int", "bt");
  def.add_input("int", "bq");
  def.add_scalar("I64", "n");
  def.add_scalar("int", "nbands");
  def.add_scalar(t, "amin");
  def.add_scalar("int", "linear");
  def.set_shared("char", "smem");
  src += def.head();
  // Splits smem into red at byte 0, hist at 1024, shf at 2048 and shi at 2080; the last ends at
  // 2112, which is kContrastHistogramShared.
  src += "  TG float* red = (TG float*)smem;\n";
  src += "  TG int* hist = (TG int*)(smem + 256 * 4);\n";
  src += "  TG float* shf = (TG float*)(smem + 512 * 4);\n";
  src += "  TG int* shi = (TG int*)(smem + 520 * 4);\n";
  KernelBody b(prec, d);
  emit_contrast_band_head(b);
  b.line("float g = (float)gy[(I64)$ * nbands + band];", d.block_index_x());
  emit_contrastg_min_max(b);
  b.emit("mn = shf[0]; mx = shf[1];");
  b.emit("float rng = mx - mn;");
  // Peak and valley are both the band value: their terms cancel in both modes.
  b.emit("if (rng <= 0.0f) {");
  b.emit("  float pv0 = mn, vv0 = mn, gp0, gv0;");
  b.emit("  if (linear) { gp0 = g; gv0 = -g; } else {");
  b.emit("    gp0 = pv0 < (float)amin ? 0.0f : " + f + " * g / pv0;");
  b.emit("    gv0 = vv0 < (float)amin ? 0.0f : -" + f + " * g / vv0;");
  b.emit("  }");
  // The factors reduce to 1 / nin: with q = 2 and nin = 8 each value gets (2 / 8) / 2 = 1/8 of the
  // summed gradient.
  b.line(
      "  for (int i = tid; i < nin; i += 256) gM[base + lo + i] += ($)((gp0 + gv0) * ((float)q / "
      "(float)nin) / (float)q);",
      s);
  b.emit("  return;");
  b.emit("}");
  emit_contrastg_sides(b, true);
  // A scan that found no fine bin leaves a tie count of 0, which would divide by zero in rw0 and
  // rw1.
  b.emit("int tie0 = shi[4] < 1 ? 1 : shi[4], tie1 = shi[5] < 1 ? 1 : shi[5];");
  b.emit("float fw2 = rng / 65536.0f;");
  emit_contrastg_sums(b);
  // Every thread needs the peak sum for its own values, so it goes to shf and a barrier follows.
  b.emit("if (tid == 0) shf[4] = red[0];");
  b.barrier();
  b.emit("float vv = (shf[3] + (q - cnt[0]) * (mn + thr[0] + 0.5f * fw2)) / q;");
  b.emit("float pv = (shf[4] + (q - cnt[1]) * (mx - thr[1] - 0.5f * fw2)) / q;");
  b.emit("float gp, gv;");
  b.emit("if (linear) { gp = g; gv = -g; } else {");
  b.emit("  gp = pv < (float)amin ? 0.0f : " + f + " * g / pv;");
  b.emit("  gv = vv < (float)amin ? 0.0f : -" + f + " * g / vv;");
  b.emit("}");
  // The shares of one side add up to its gradient: with q = 5, cnt 3 and 4 ties, three values get
  // gv / 5 and four get 2 * gv / 20, which makes gv in all.
  b.emit("float rw0 = (q - cnt[0]) * gv / (q * (float)tie0);");
  b.emit("float rw1 = (q - cnt[1]) * gp / (q * (float)tie1);");
  // Values below a threshold take their 1/q share; those in its fine bin split the rest.
  b.emit("for (int i = tid; i < nin; i += 256) {");
  b.emit("  float v = (float)M[base + lo + i];");
  b.emit("  float u0 = v - mn, u1 = mx - v;");
  b.emit("  float acc = 0.0f;");
  b.emit("  if (u0 < thr[0]) acc += gv / q; else if (u0 < thr[0] + fw2) acc += rw0;");
  // This is a separate test, not an else of the valley's, because a value can count at both ends
  // when 2q > nin.
  b.emit("  if (u1 < thr[1]) acc += gp / q; else if (u1 < thr[1] + fw2) acc += rw1;");
  b.line("  if (acc != 0.0f) gM[base + lo + i] += ($)acc;", s);
  b.emit("}");
  GeneratedKernel k;
  k.source = src + b.str() + "}\n";
  k.key = contrastg_adj_key(prec);
  k.launch.entry = "wispen_contrastg_adj";
  k.launch.block = 256;
  k.launch.shared_bytes = kContrastHistogramShared;
  k.launch.params = {"M", "gy", "gM", "bt", "bq", "n", "nbands", "amin", "linear"};
  return k;
}

}  // namespace wispen::codegen
