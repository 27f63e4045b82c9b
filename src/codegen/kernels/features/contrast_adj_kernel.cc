/*
 * Builds the source text of a kernel that sends each band's contrast gradient back to the
 * magnitudes that formed it. A block loads its band into shared memory beside an array of original
 * positions and sorts the two together; thread 0 then recomputes both means and adds the shares
 * into gM through those positions. The names in launch.params follow the order in which the
 * arguments are declared on the KernelDef, so the two lists have to change together.
 */
#include <string>

#include "codegen/kernel_def.h"
#include "codegen/kernels/features/contrast_kernels.h"
#include "codegen/prelude.h"

namespace wispen::codegen {

GeneratedKernel gen_contrast_adj_kernel(Precision prec, const Backend& backend) {
  const Backend& d = backend;
  const std::string t = d.scalar_type(prec);
  const std::string fill = prec == Precision::kDouble ? "(double)1e308" : "3.0e38f";
  const std::string f = contrast_db_factor();
  std::string src = d.precision_include(prec) + codegen_prelude(d);
  KernelDef def("wispen_contrast_adj", d);
  def.add_input(t, "M");
  def.add_input(t, "gy");
  def.add_output(t, "gM");
  def.add_input("int", "bt");
  def.add_input("int", "bq");
  def.add_scalar("I64", "n");
  def.add_scalar("int", "nbands");
  def.add_scalar(t, "amin");
  def.add_scalar("int", "linear");
  def.set_shared("char", "smem");
  src += def.head();
  src += "  " + d.plain_ptr(t) + " vals = (" + d.plain_ptr(t) + ")smem;\n";
  KernelBody b(prec, d);
  emit_contrast_band_head(b);
  b.emit("int pad = 1; while (pad < nin) pad <<= 1;");
  // The positions start right after the pad values: for a float band of 5 values pad is 8, so idx
  // begins at byte 32 and the two arrays end at byte 64.
  b.line("$ idx = ($)(smem + (I64)pad * sizeof($));", d.plain_ptr("int"), d.plain_ptr("int"), t);
  b.line(
      "for (int i = tid; i < pad; i += 256) { vals[i] = i < nin ? ($)M[base + lo + i] : $; "
      "idx[i] = i; }",
      t, fill);
  b.barrier();
  // The network orders (value, position) pairs: equal values keep their band order.
  b.emit("for (int kk = 2; kk <= pad; kk <<= 1) {");
  b.emit("  for (int j = kk >> 1; j > 0; j >>= 1) {");
  b.emit("    for (int i = tid; i < pad; i += 256) {");
  b.emit("      int ix = i ^ j;");
  b.emit("      if (ix > i) {");
  b.line("        $ a = vals[i], c = vals[ix];", t);
  b.emit("        int ia = idx[i], ic = idx[ix];");
  b.emit("        bool gtr = a > c || (a == c && ia > ic);");
  // Runs of kk values alternate in direction, as a bitonic merge needs. In the last round kk
  // equals pad, no i has that bit, and the whole array ends ascending.
  b.emit("        bool sw = (i & kk) != 0 ? !gtr : gtr;");
  b.emit("        if (sw) { vals[i] = c; vals[ix] = a; idx[i] = ic; idx[ix] = ia; }");
  b.emit("      }");
  b.emit("    }");
  b.emit("  " + d.barrier());
  b.emit("  }");
  b.emit("}");
  b.emit("if (tid == 0) {");
  b.line("  $ pv = ($)0, vv = ($)0;", t, t, t);
  b.emit("  for (int i = 0; i < q; ++i) vv += vals[i];");
  b.emit("  for (int i = nin - q; i < nin; ++i) pv += vals[i];");
  b.line("  pv /= ($)q; vv /= ($)q;", t, t);
  b.line("  $ g = ($)gy[(I64)$ * nbands + band];", t, t, d.block_index_x());
  b.line("  $ gp, gv;", t);
  b.emit("  if (linear) { gp = g; gv = -g; } else {");
  // A mean below amin was raised to it: no gradient; a mean equal to amin passes.
  b.line("    gp = pv < amin ? ($)0 : ($)$ * g / pv;", t, t, f);
  b.line("    gv = vv < amin ? ($)0 : -($)$ * g / vv;", t, t, f);
  b.emit("  }");
  // Adds instead of assigning: when 2q > nin a value belongs to both ends and needs both shares.
  b.line("  for (int i = 0; i < q; ++i) gM[base + lo + idx[i]] += gv / ($)q;", t);
  b.line("  for (int i = nin - q; i < nin; ++i) gM[base + lo + idx[i]] += gp / ($)q;", t);
  b.emit("}");
  GeneratedKernel k;
  k.source = src + b.str() + "}\n";
  k.key = contrast_adj_key(prec);
  k.launch.entry = "wispen_contrast_adj";
  k.launch.block = 256;
  k.launch.params = {"M", "gy", "gM", "bt", "bq", "n", "nbands", "amin", "linear"};
  return k;
}

}  // namespace wispen::codegen
