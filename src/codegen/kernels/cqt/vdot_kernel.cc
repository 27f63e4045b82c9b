/*
 * Generates the kernel that computes one dot product of u and v per batch row, with one block per
 * row. The 256 threads each sum their own share, the partial sums are folded together in shared
 * memory, and thread 0 writes the result.
 */
#include <string>

#include "codegen/kernel_def.h"
#include "codegen/kernels/cqt/cg_kernels.h"
#include "codegen/kernels/cqt/cqt_kernel_parts.h"
#include "codegen/prelude.h"

namespace wispen::codegen {

GeneratedKernel gen_vdot_kernel(Precision prec, const Backend& dialect) {
  cqt_detail::check_cqt_precision(prec, "wispen_vdot");
  const Backend& d = dialect;
  const std::string s = d.scalar_type(prec);
  KernelDef def("wispen_vdot", d);
  def.add_input(s, "u");
  def.add_input(s, "v");
  def.add_output(s, "out");
  def.add_scalar("I64", "n");
  def.set_shared("char", "smem");
  KernelBody b(prec, d);
  b.line("int tid = $;", d.thread_index());
  b.line("int batch = $;", d.block_index_x());
  b.line("I64 base = (I64)batch * n;");
  b.line("$ a = ($)0;", s, s);
  // With n = 600, thread 10 takes elements 10, 266 and 522; a thread with tid >= n contributes
  // zero.
  b.line("for (I64 i = tid; i < n; i += 256) a += u[base + i] * v[base + i];");
  b.line("red[tid] = a;");
  // The partial sums must all be in red before another thread reads them.
  b.barrier();
  b.line("for (int s = 128; s > 0; s >>= 1) {");
  b.line("  if (tid < s) red[tid] += red[tid + s];");
  // Stands outside the if because every thread must reach the barrier; the rounds leave 128, 64, …
  // 1 live sums.
  b.line("  $", d.barrier());
  b.line("}");
  b.line("if (tid == 0) out[batch] = red[0];");
  GeneratedKernel k;
  k.source = d.precision_include(prec) + codegen_prelude(d) + def.head() + "  " + d.plain_ptr(s) +
             " red = (" + d.plain_ptr(s) + ")smem;\n" + b.str() + "}\n";
  k.key = shape_key("cg_vdot_", {mode_code(prec)});
  k.launch = cqt_detail::cqt_contract("wispen_vdot", {"u", "v", "out", "n"});
  // One scalar per thread: 2048 bytes in double, 1024 otherwise.
  k.launch.shared_bytes = 256u * (prec == Precision::kDouble ? 8u : 4u);
  return k;
}

}  // namespace wispen::codegen
