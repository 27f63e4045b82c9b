/*
 * Builds the source text of the forward contrast kernel that sorts. Each thread of a block loads
 * every 256th value of the band into shared memory, the block runs a bitonic network over the
 * padded array, and thread 0 averages the two ends and writes one output cell. Values are read in
 * the io_prec type but sorted and summed in the prec type.
 */
#include <string>

#include "codegen/kernel_def.h"
#include "codegen/kernels/features/contrast_kernels.h"
#include "codegen/prelude.h"

namespace wispen::codegen {

GeneratedKernel gen_contrast_kernel(Precision prec, Precision io_prec, const Backend& backend) {
  const Backend& d = backend;
  const std::string t = d.scalar_type(prec);
  const std::string s = d.scalar_type(io_prec);
  // Sorts behind every band value.
  const std::string fill = prec == Precision::kDouble ? "(double)1e308" : "3.0e38f";
  std::string src = d.precision_include(io_prec) + codegen_prelude(d);
  KernelDef def("wispen_contrast", d);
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
  src += "  " + d.plain_ptr(t) + " vals = (" + d.plain_ptr(t) + ")smem;\n";
  KernelBody b(prec, d);
  emit_contrast_band_head(b);
  // A band of 10 values gives pad 16; the network pairs slots by flipping one index bit, which
  // needs a power of two.
  b.emit("int pad = 1; while (pad < nin) pad <<= 1;");
  b.line("for (int i = tid; i < pad; i += 256) vals[i] = i < nin ? ($)M[base + lo + i] : $;", t,
         fill);
  b.barrier();
  // Bitonic network, ascending; a pair swaps only on a strict comparison.
  b.emit("for (int kk = 2; kk <= pad; kk <<= 1) {");
  b.emit("  for (int j = kk >> 1; j > 0; j >>= 1) {");
  b.emit("    for (int i = tid; i < pad; i += 256) {");
  b.emit("      int ix = i ^ j;");
  // The thread that owns the lower slot handles the pair, so no slot is touched by two threads
  // within one step; the barrier after the step lets the next one pair slots that other threads
  // wrote.
  b.emit("      if (ix > i) {");
  b.line("        $ a = vals[i], c = vals[ix];", t);
  b.emit("        bool sw = (i & kk) != 0 ? (a < c) : (a > c);");
  b.emit("        if (sw) { vals[i] = c; vals[ix] = a; }");
  b.emit("      }");
  b.emit("    }");
  b.emit("  " + d.barrier());
  b.emit("  }");
  b.emit("}");
  b.emit("if (tid == 0) {");
  b.line("  $ pv = ($)0, vv = ($)0;", t, t, t);
  b.emit("  for (int i = 0; i < q; ++i) vv += vals[i];");
  // The peak ends at nin, not pad: with nin 10, pad 16 and q 2 it takes slots 8 and 9, and slots
  // 10 to 15 hold fill.
  b.emit("  for (int i = nin - q; i < nin; ++i) pv += vals[i];");
  b.line("  pv /= ($)q; vv /= ($)q;", t, t);
  emit_contrast_value(b, t);
  b.line("  out[(I64)$ * nbands + band] = $;", d.block_index_x(), d.store_convert(io_prec, "r"));
  b.emit("}");
  GeneratedKernel k;
  k.source = src + b.str() + "}\n";
  k.key = contrast_key(prec, io_prec);
  k.launch.entry = "wispen_contrast";
  k.launch.block = 256;
  k.launch.params = {"M", "out", "bt", "bq", "n", "nbands", "amin", "linear"};
  return k;
}

}  // namespace wispen::codegen
