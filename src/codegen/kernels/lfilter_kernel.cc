/*
 * Generates the text of a recursive filter kernel that runs one row per block and works through it
 * in tiles of NTH * NSEQ samples. Within a tile the threads first compute end states from their
 * own samples, then a scan corrects those states for everything before them, and a second run over
 * the samples writes the outputs. The shared array sv holds the states during this, and c carries
 * the last one into the next tile. The powers in cf must come from the packing kernel for the same
 * p and m1, with a seq that fits them.
 */
#include <string>

#include "codegen/kernel_def.h"
#include "codegen/kernels/lfilter_kernels.h"
#include "codegen/prelude.h"

namespace wispen::codegen {

std::string lfilter_key(int p, int m1, Precision prec, int threads, int seq) {
  return shape_key("lfilter2_", {p, m1, mode_code(prec), threads, seq});
}

GeneratedKernel gen_lfilter_kernel(int p, int m1, Precision prec, const Backend& backend,
                                   int threads, int seq) {
  const Backend& d = backend;
  const std::string t = d.scalar_type(prec);
  std::string src = d.precision_include(prec) + codegen_prelude(d);
  src += "#define PP " + std::to_string(p) + "\n#define MT " + std::to_string(m1) +
         "\n#define NSEQ " + std::to_string(seq) + "\n#define NTH " + std::to_string(threads) +
         "\n#define LEV0 (MT + PP)\n";
  KernelDef def("wispen_lfilter", d);
  def.add_input(t, "x");
  def.add_output(t, "y");
  def.add_input(t, "cf");
  def.add_input(t, "xh");
  def.add_input(t, "zy");
  def.add_scalar("I64", "T");
  def.add_scalar("int", "hzi");
  def.set_shared("char", "smem");
  src += def.head();
  src += "  " + d.plain_ptr(t) + " sv = (" + d.plain_ptr(t) + ")smem;\n";
  KernelBody b(prec, d);
  const std::string bx = d.block_index_x();
  b.line("int tid = $;", d.thread_index());
  b.line("I64 xb = (I64)$ * T;", bx);
  b.line("I64 xhb = (I64)$ * (MT - 1);", bx);
  // A state is the last PP outputs, newest first; c is the state just before the current tile, and
  // zy is read only when hzi is set.
  b.line("$ c[PP];", t);
  b.line("for (int k = 0; k < PP; ++k) c[k] = hzi ? zy[(I64)$ * PP + k] : ($)0;", bx, t);
  b.line("const I64 TILE = (I64)NTH * NSEQ;");
  // With 256 threads of 16 samples a tile is 4096 samples, so T = 5000 takes two tiles; in the
  // second, thread 56 writes 8 samples and the later threads none.
  b.line("for (I64 base = 0; base < T; base += TILE) {");
  b.line("  I64 off = base + (I64)tid * NSEQ;");
  // Local pass: the end state of the thread's samples from a zero state (thread 0 from c).
  b.line("  $ st[PP];", t);
  b.line("  for (int k = 0; k < PP; ++k) st[k] = (tid == 0) ? c[k] : ($)0;", t);
  b.line("  for (int i = 0; i < NSEQ; ++i) {          // local pass (state only)");
  b.line("    I64 n = off + i;");
  b.line("    $ f = ($)0;", t, t);
  b.line("    for (int m = 0; m < MT; ++m) {");
  b.line("      I64 ix = n - m;");
  // Only the recursion starts from zero; the numerator part reads the real input, even across the
  // start of the thread's piece. Before the row it reads xh, oldest value first, so ix = -1 is
  // xh[MT - 2]. Past the end of the row f is zero, which keeps reads in bounds while the thread
  // still goes on to the barriers.
  b.line(
      "      f += cf[m] * ((n < T && ix >= 0) ? x[xb + ix] : ((hzi && n < T && MT - 1 + ix >= 0) "
      "? xh[xhb + MT - 1 + ix] : ($)0));",
      t);
  b.line("    }");
  b.line("    $ yn = f;", t);
  b.line("    for (int j = 0; j < PP; ++j) yn -= cf[MT + j] * st[j];");
  b.line("    for (int k = PP - 1; k > 0; --k) st[k] = st[k - 1];");
  b.line("    st[0] = yn;");
  b.line("  }");
  b.line("  for (int k = 0; k < PP; ++k) sv[k * NTH + tid] = st[k];");
  b.line("  $", d.barrier());
  // Inclusive scan over the threads: step j joins runs of 2^j pieces with A^(NSEQ·2^j).
  b.line("  for (int j = 0, stride = 1; stride < NTH; ++j, stride <<= 1) {");
  // With 8 threads, thread 5 joins thread 4, then the run 2 to 3 held by thread 3, then the run 0
  // to 1 held by thread 1, and so covers pieces 0 to 5.
  b.line("    $ p[PP];", t);
  b.line("    int act = tid >= stride;");
  b.line("    for (int k = 0; k < PP; ++k) p[k] = act ? sv[k * NTH + tid - stride] : ($)0;", t);
  // The scan updates sv in place, so every thread must have copied its neighbour's state into p
  // before any state changes.
  b.line("    $", d.barrier());
  b.line("    if (act) {");
  b.line("      for (int r = 0; r < PP; ++r) {         // combine with A^(NSEQ*2^j)");
  b.line("        $ acc = ($)0;", t, t);
  // An active thread's own run is exactly stride pieces long, so the earlier state has to advance
  // by NSEQ * stride samples, which is the power stored at level j.
  b.line("        for (int q = 0; q < PP; ++q) acc += cf[LEV0 + (j * PP + r) * PP + q] * p[q];");
  b.line("        sv[r * NTH + tid] += acc;");
  b.line("      }");
  b.line("    }");
  b.line("    $", d.barrier());
  b.line("  }");
  // Replay from the true state at the start of the thread's piece, writing the outputs.
  b.line("  $ si[PP];", t);
  // After the scan, the entry of thread tid - 1 is the filter's true state just before this
  // thread's first sample, because thread 0 started from c.
  b.line("  for (int k = 0; k < PP; ++k) si[k] = (tid == 0) ? c[k] : sv[k * NTH + tid - 1];");
  b.line("  for (int i = 0; i < NSEQ; ++i) {           // replay with the true state");
  b.line("    I64 n = off + i;");
  // Leaving early is allowed here because the loop contains no barrier.
  b.line("    if (n >= T) break;");
  b.line("    $ f = ($)0;", t, t);
  b.line("    for (int m = 0; m < MT; ++m) {");
  b.line("      I64 ix = n - m;");
  b.line(
      "      f += cf[m] * ((ix >= 0) ? x[xb + ix] : ((hzi && MT - 1 + ix >= 0) ? xh[xhb + MT - 1 "
      "+ ix] : ($)0));",
      t);
  b.line("    }");
  b.line("    $ yn = f;", t);
  b.line("    for (int j = 0; j < PP; ++j) yn -= cf[MT + j] * si[j];");
  b.line("    y[xb + n] = yn;");
  b.line("    for (int k = PP - 1; k > 0; --k) si[k] = si[k - 1];");
  b.line("    si[0] = yn;");
  b.line("  }");
  // Carry the tile's end state; the barrier keeps the next tile's writes behind every read.
  b.line("  for (int k = 0; k < PP; ++k) c[k] = sv[k * NTH + NTH - 1];");
  b.line("  $", d.barrier());
  b.line("}");
  GeneratedKernel k;
  k.source = src + b.str() + "}\n";
  k.key = lfilter_key(p, m1, prec, threads, seq);
  k.launch.entry = "wispen_lfilter";
  k.launch.block = static_cast<unsigned>(threads);
  // One state of p scalars per thread: p = 2 with 256 threads in double takes 4096 bytes.
  // rows_per_block keeps its default of 1, so grid_x gives one block per row.
  k.launch.shared_bytes = static_cast<std::uint32_t>(p) * static_cast<std::uint32_t>(threads) *
                          (prec == Precision::kDouble ? 8u : 4u);
  k.launch.params = {"x", "y", "cf", "xh", "zy", "T", "hzi"};
  return k;
}

}  // namespace wispen::codegen
