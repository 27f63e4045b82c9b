/*
 * Generates the kernel that filters each row of n samples with a half-band filter and keeps every
 * second result, giving on samples. Output j is centred on input 2 * j, and samples are converted
 * to the working precision before they are multiplied.
 */
#include <string>

#include "codegen/kernel_def.h"
#include "codegen/kernels/cqt/cqt_kernel_parts.h"
#include "codegen/kernels/cqt/cqt_kernels.h"
#include "codegen/prelude.h"

namespace wispen::codegen {

GeneratedKernel gen_hbdec_kernel(Precision prec, Precision in_flag, const Backend& dialect) {
  cqt_detail::check_cqt_precision(prec, "wispen_hbdec");
  const Backend& d = dialect;
  const Precision in = cqt_storage(prec, in_flag);
  const std::string t = d.scalar_type(prec);
  const std::string tin = d.scalar_type(in);
  KernelDef def("wispen_hbdec", d);
  def.add_input(tin, "x");
  def.add_output(t, "out");
  def.add_input(t, "taps");
  def.add_scalar("I64", "n");
  def.add_scalar("I64", "on");
  KernelBody b(prec, d);
  elementwise_prologue(b, "j", "on", "row", "");
  b.line("const DEV $* xb = x + row * n;", tin);
  // The centre sample is read without a range test, so on must not exceed (n + 1) / 2, which keeps
  // 2 * j below n.
  b.line("$ acc = taps[32] * ($)xb[2 * j];", t, t);
  // Only the centre and the odd taps of a half-band filter are nonzero.
  b.line("for (int t = 1; t < 65; t += 2) {");
  // Taps 1 to 63 reach from 2 * j - 31 to 2 * j + 31; positions outside the row count as zero.
  b.line("  I64 i = 2 * j + t - 32;");
  b.line("  if (i >= 0 && i < n) acc += taps[t] * ($)xb[i];", t);
  b.line("}");
  b.line("out[row * on + j] = acc;");
  GeneratedKernel k;
  k.source = precision_include(d, in, prec) + codegen_prelude(d) + def.head() + b.str() + "}\n";
  k.key = shape_key("cqt_hbdec_", {mode_code(prec), mode_code(in)});
  k.launch = cqt_detail::cqt_contract("wispen_hbdec", {"x", "out", "taps", "n", "on"});
  return k;
}

}  // namespace wispen::codegen
