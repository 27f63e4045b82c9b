/*
 * Writes a kernel in which each block reduces one row of M to a single number in out. The threads
 * share out the bins, a tree reduction leaves two sums in red0[0] and red1[0], and stat decides
 * both what is summed and how thread 0 finishes. Bandwidth needs a second pass over the row
 * because its centre comes from the first. Values are cast to the compute type on load and pass
 * through store_convert on the way out.
 */
#include <string>

#include "codegen/kernel_def.h"
#include "codegen/kernels/features/spectral_kernels.h"
#include "codegen/prelude.h"

namespace wispen::codegen {

GeneratedKernel gen_spectral_kernel(int stat, Precision prec, Precision io_prec,
                                    const Backend& backend) {
  const Backend& d = backend;
  const std::string t = d.scalar_type(prec);
  const std::string s = d.scalar_type(io_prec);
  const std::string eps = prec == Precision::kDouble ? "(double)1e-10" : "1e-10f";
  std::string src = d.precision_include(io_prec) + codegen_prelude(d);
  KernelDef def("wispen_spectral", d);
  def.add_input(s, "M");
  def.add_output(s, "out");
  def.add_scalar("I64", "n");
  def.add_scalar(t, "fstep");
  def.add_scalar(t, "pp");
  def.add_scalar(t, "amin");
  def.add_scalar(t, "roll");
  def.set_shared("char", "smem");
  src += def.head();
  src += "  " + d.plain_ptr(t) + " red0 = (" + d.plain_ptr(t) + ")smem;\n";
  src +=
      "  " + d.plain_ptr(t) + " red1 = (" + d.plain_ptr(t) + ")(smem + 256 * sizeof(" + t + "));\n";
  KernelBody b(prec, d);
  const std::string row = d.block_index_x();
  b.line("int tid = $;", d.thread_index());
  b.line("I64 base = (I64)$ * n;", row);
  b.line("$ a0 = ($)0, a1 = ($)0;", t, t, t);
  // With n = 300, thread 43 takes bins 43 and 299 while thread 44 takes only bin 44. When n is
  // below 256, the threads past the row add zeros.
  b.line("for (I64 i = tid; i < n; i += 256) {");
  b.line("  $ v = ($)M[base + i];", t, t);
  if (stat == kSpectralFlatness) {
    b.line("  $ pw = v * v; if (pw < amin) pw = amin;", t);
    b.line("  a0 += pw; a1 += $;", spectral_math(b, "log", "pw"));
  } else {
    b.line("  a0 += v; a1 += (fstep * ($)i) * v;", t);
  }
  b.line("}");
  emit_pair_block_reduce(b);
  if (stat == kSpectralCentroid) {
    // The floor makes a row of zeros yield 0 instead of 0 / 0.
    b.line("if (tid == 0) { $ s0 = red0[0]; if (s0 < $) s0 = $; out[$] = $; }", t, eps, eps, row,
           d.store_convert(io_prec, "red1[0] / s0"));
  } else if (stat == kSpectralFlatness) {
    const std::string geo = spectral_math(b, "exp", "red1[0] / (" + t + ")n");
    b.line("if (tid == 0) out[$] = $;", row,
           d.store_convert(io_prec, "(" + geo + ") / (red0[0] / (" + t + ")n)"));
  } else if (stat == kSpectralBandwidth) {
    // Unlike the centroid branch, every thread computes s0 and c, since each needs the centre for
    // its own bins.
    b.line("$ s0 = red0[0]; if (s0 < $) s0 = $;", t, eps, eps);
    b.line("$ c = red1[0] / s0;", t);
    b.line("bool sq = pp == ($)2;", t);
    // Every thread has read red0[0] and red1[0] before red0 is written again.
    b.barrier();
    b.line("$ a2 = ($)0;", t, t);
    b.line("for (I64 i = tid; i < n; i += 256) {");
    b.line("  $ v = ($)M[base + i];", t, t);
    b.line("  $ d = fstep * ($)i - c; if (d < ($)0) d = -d;", t, t, t);
    b.line("  a2 += v * (sq ? d * d : $);", spectral_math(b, "pow", "d", "pp"));
    b.line("}");
    b.line("red0[tid] = a2;");
    b.barrier();
    b.line("for (int s = 128; s > 0; s >>= 1) {");
    b.line("  if (tid < s) red0[tid] += red0[tid + s];");
    b.line("  $", d.barrier());
    b.line("}");
    // s0 is still the magnitude sum of the first reduction, held in a local, while red0[0] now
    // holds the weighted deviations.
    const std::string value = "sq ? " + spectral_math(b, "sqrt", "red0[0] / s0") + " : " +
                              spectral_math(b, "pow", "red0[0] / s0", "((" + t + ")1 / pp)");
    b.line("if (tid == 0) out[$] = $;", row, d.store_convert(io_prec, value));
  } else {
    // Rolloff: thread 0 scans the row in bin order against the block's total.
    b.line("if (tid == 0) {");
    // Magnitudes 1, 2, 3, 4 with roll 0.5 give thr = 5; the running sum goes 1, 3, 6 and stops at
    // kk = 2. A row of zeros stops at bin 0.
    b.line("  $ thr = roll * red0[0];", t);
    b.line("  $ acc = ($)0;", t, t);
    b.line("  I64 kk = 0;");
    b.line("  for (; kk < n; ++kk) { acc += ($)M[base + kk]; if (acc >= thr) break; }", t);
    // The running sum adds in another order than the tree, so rounding can leave it just below thr
    // when roll is near 1.
    b.line("  if (kk >= n) kk = n - 1;");
    b.line("  out[$] = $;", row, d.store_convert(io_prec, "fstep * (" + t + ")kk"));
    b.line("}");
  }
  GeneratedKernel k;
  k.source = src + b.str() + "}\n";
  k.key = spectral_key(stat, prec, io_prec);
  k.launch.entry = "wispen_spectral";
  k.launch.block = 256;
  k.launch.shared_bytes = 2 * 256 * (prec == Precision::kDouble ? 8u : 4u);
  k.launch.params = {"M", "out", "n", "fstep", "pp", "amin", "roll"};
  return k;
}

}  // namespace wispen::codegen
