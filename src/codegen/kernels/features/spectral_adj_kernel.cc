/*
 * Writes a kernel that turns one incoming gradient per row into a gradient for every magnitude of
 * that row. Each block first repeats the forward sums and reduces them into red0[0] and red1[0];
 * then its 256 threads read these totals and fill gM for their own bins. The bandwidth branch runs
 * a second sum and reduction in the same two arrays, so it depends on its barriers and on local
 * copies of the first totals.
 */
#include <string>

#include "codegen/kernel_def.h"
#include "codegen/kernels/features/spectral_kernels.h"
#include "codegen/prelude.h"

namespace wispen::codegen {

GeneratedKernel gen_spectral_adj_kernel(int stat, Precision prec, const Backend& backend) {
  const Backend& d = backend;
  const std::string t = d.scalar_type(prec);
  const std::string eps = prec == Precision::kDouble ? "(double)1e-10" : "1e-10f";
  std::string src = d.precision_include(prec) + codegen_prelude(d);
  KernelDef def("wispen_spectral_adj", d);
  def.add_input(t, "M");
  def.add_input(t, "gy");
  def.add_output(t, "gM");
  def.add_scalar("I64", "n");
  def.add_scalar(t, "fstep");
  def.add_scalar(t, "pp");
  def.add_scalar(t, "amin");
  def.set_shared("char", "smem");
  src += def.head();
  src += "  " + d.plain_ptr(t) + " red0 = (" + d.plain_ptr(t) + ")smem;\n";
  // red1 starts 256 scalars into smem: at byte 1024 in float, 2048 in double.
  src +=
      "  " + d.plain_ptr(t) + " red1 = (" + d.plain_ptr(t) + ")(smem + 256 * sizeof(" + t + "));\n";
  KernelBody b(prec, d);
  b.line("int tid = $;", d.thread_index());
  b.line("I64 base = (I64)$ * n;", d.block_index_x());
  b.line("$ g = ($)gy[$];", t, t, d.block_index_x());
  b.line("$ a0 = ($)0, a1 = ($)0;", t, t, t);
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
  if (stat == kSpectralFlatness) {
    b.line("$ a = red0[0] / ($)n;", t, t);
    b.line("$ geo = $;", t, spectral_math(b, "exp", "red1[0] / (" + t + ")n"));
    // With F = geo / a, the slope by one power is geo / (n·a) · (1/pw − 1/a). Magnitudes 1 and 2
    // with a tiny amin give a = 2.5, geo = 2 and gradients 0.48·g and −0.24·g.
    b.line("$ w = g * geo / (($)n * a);", t, t);
    b.line("for (I64 i = tid; i < n; i += 256) {");
    b.line("  $ v = ($)M[base + i];", t, t);
    b.line("  $ pw = v * v;", t);
    // A clamped bin holds amin whatever its magnitude: no gradient; a power equal to amin passes.
    b.line("  $ mask = pw < amin ? ($)0 : ($)1;", t, t, t);
    b.line("  if (pw < amin) pw = amin;");
    b.line("  gM[base + i] = w * ((($)1) / pw - (($)1) / a) * (($)2) * v * mask;", t, t, t);
    b.line("}");
  } else {
    b.line("$ D = red0[0];", t);
    b.line("$ s0 = D < $ ? $ : D;", t, eps, eps);
    // With the clamp active the denominator is a constant: m drops its derivative.
    b.line("$ m = D < $ ? ($)0 : ($)1;", t, eps, t, t);
    b.line("$ c = red1[0] / s0;", t);
    if (stat == kSpectralCentroid) {
      b.line("for (I64 i = tid; i < n; i += 256)");
      // Quotient rule on red1[0] / s0: magnitudes 1 and 3 with fstep 1 give c = 0.75 and gradients
      // −0.1875·g and 0.0625·g.
      b.line("  gM[base + i] = g * (fstep * ($)i - c * m) / s0;", t);
    } else {
      const std::string pow_q = spectral_math(b, "pow", "q", "pp");
      // No thread may overwrite red0 or red1 with the second sums until all have copied the first
      // totals.
      b.barrier();
      b.line("bool sq = pp == ($)2;", t);
      b.line("$ a2 = ($)0, a3 = ($)0;", t, t, t);
      b.line("for (I64 i = tid; i < n; i += 256) {");
      b.line("  $ v = ($)M[base + i];", t, t);
      b.line("  $ d = fstep * ($)i - c;", t, t);
      b.line("  $ q = d < ($)0 ? -d : d;", t, t);
      b.line("  $ sg = d > ($)0 ? ($)1 : (d < ($)0 ? -($)1 : ($)0);", t, t, t, t, t, t);
      b.line("  a2 += v * (sq ? d * d : $);", pow_q);
      // a3 sums minus the derivative of v·|d|^pp by c; sg restores the sign that q lost.
      b.line("  a3 += sq ? v * ($)2 * d : v * pp * $ * sg;", t,
             spectral_math(b, "pow", "q", "(pp - (" + t + ")1)"));
      b.line("}");
      b.line("red0[tid] = a2; red1[tid] = a3;");
      b.barrier();
      b.line("for (int s = 128; s > 0; s >>= 1) {");
      b.line("  if (tid < s) { red0[tid] += red0[tid + s]; red1[tid] += red1[tid + s]; }");
      b.line("  $", d.barrier());
      b.line("}");
      b.line("$ bwp = red0[0] / s0;", t);
      b.line("$ R = red1[0];", t);
      b.line("$ w = g * (($)1 / pp) * (sq ? ($)1 / $ : $);", t, t, t,
             spectral_math(b, "sqrt", "bwp"),
             spectral_math(b, "pow", "bwp", "(((" + t + ")1 - pp) / pp)"));
      b.line("for (I64 i = tid; i < n; i += 256) {");
      b.line("  $ d = fstep * ($)i - c;", t, t);
      b.line("  $ q = d < ($)0 ? -d : d;", t, t);
      b.line("  $ dc = (fstep * ($)i - c * m) / s0;", t, t);
      // R carries the path through the centroid. At pp = 2 without the clamp it is zero up to
      // rounding, because the weighted deviations cancel.
      b.line("  gM[base + i] = w * ((sq ? d * d : $) - R * dc - bwp * m) / s0;", pow_q);
      b.line("}");
    }
  }
  GeneratedKernel k;
  k.source = src + b.str() + "}\n";
  // n, fstep, pp and amin are run-time scalars, so they stay out of the key.
  k.key = spectral_adj_key(stat, prec);
  k.launch.entry = "wispen_spectral_adj";
  k.launch.block = 256;
  k.launch.shared_bytes = 2 * 256 * (prec == Precision::kDouble ? 8u : 4u);
  k.launch.params = {"M", "gy", "gM", "n", "fstep", "pp", "amin"};
  return k;
}

}  // namespace wispen::codegen
