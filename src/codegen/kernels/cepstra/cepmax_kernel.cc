/*
 * Generates a per-item maximum with one block for each item. Threads scan strided shares of the n
 * values, then a tree of pairwise comparisons in shared memory brings the largest to slot 0. The
 * values are compared in the compute precision even when the input is stored as half.
 */
#include <string>

#include "codegen/kernel_body.h"
#include "codegen/kernel_def.h"
#include "codegen/kernels/cepstra/cepstra_kernels.h"
#include "codegen/prelude.h"

namespace wispen::codegen {

GeneratedKernel gen_cepmax_kernel(Precision prec, Precision io_prec, const Backend& backend) {
  const Backend& d = backend;
  const std::string t = d.scalar_type(prec);
  const std::string io = d.scalar_type(cepstra_detail::storage(prec, io_prec));
  std::string src = precision_include(d, io_prec, prec) + codegen_prelude(d);
  KernelDef def("wispen_cepmax", d);
  def.add_input(io, "M");
  def.add_output(t, "peak");
  def.add_scalar("I64", "n");
  def.set_shared("char", "smem");
  src += def.head();
  KernelBody b(prec, d);
  b.line("$ red = ($)smem;", d.plain_ptr(t), d.plain_ptr(t));
  b.line("int tid = $;", d.thread_index());
  b.line("I64 base = (I64)$ * n;", d.block_index_x());
  // A thread with no elements, as when n < 256, keeps this start value and so cannot displace a
  // larger one in the tree.
  b.line("$ m = $;", t, cepstra_detail::max_start(prec));
  // Strict comparison: a NaN never replaces the running maximum.
  b.line("for (I64 i = tid; i < n; i += 256) { $ v = ($)M[base + i]; if (v > m) m = v; }", t, t);
  b.line("red[tid] = m;");
  b.barrier();
  // In a round, slots below s are written and slots s to 2s - 1 are only read, so the threads do
  // not race. The barrier then publishes the new values for the next round.
  b.line("for (int s = 128; s > 0; s >>= 1) {");
  b.line("  if (tid < s && red[tid + s] > red[tid]) red[tid] = red[tid + s];");
  b.line("  $", d.barrier());
  b.line("}");
  b.line("if (tid == 0) peak[$] = red[0];", d.block_index_x());
  GeneratedKernel k;
  k.source = src + b.str() + "}\n";
  // The key uses the resolved storage precision, so an io_prec that is not half shares the key of
  // the compute precision.
  k.key =
      shape_key("cepmax_", {mode_code(prec), mode_code(cepstra_detail::storage(prec, io_prec))});
  // One slot per thread: 1024 shared bytes for float, 2048 for double.
  k.launch = cepstra_detail::contract("wispen_cepmax", {"M", "peak", "n"}, false,
                                      256 * cepstra_detail::compute_bytes(prec));
  return k;
}

}  // namespace wispen::codegen
