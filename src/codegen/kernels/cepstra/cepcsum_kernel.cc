/*
 * Generates the reduction that moves the gradient of clamped elements to the item's peak. The
 * floor is the peak minus a constant, so an output built from a clamped element depends on the
 * peak and not on that element. Each thread sums a strided share of the item, a tree in shared
 * memory folds the 256 partial sums into slot 0, and thread 0 adds the result to gM.
 */
#include <string>

#include "codegen/kernel_body.h"
#include "codegen/kernel_def.h"
#include "codegen/kernels/cepstra/cepstra_kernels.h"
#include "codegen/prelude.h"

namespace wispen::codegen {

GeneratedKernel gen_cepcsum_kernel(int n_in, int n_out, Precision prec, const Backend& backend) {
  const Backend& d = backend;
  const std::string t = d.scalar_type(prec);
  std::string src =
      d.precision_include(prec) + codegen_prelude(d) + cepstra_detail::nin_nout_macros(n_in, n_out);
  KernelDef def("wispen_cepcsum", d);
  def.add_input(t, "M");
  def.add_output(t, "gM");  // read back: adds to what wispen_cepadj stored
  def.add_input(t, "gc");
  def.add_input(t, "D");
  def.add_input(t, "peak");
  def.add_input("I64", "idx");
  def.add_scalar("I64", "nf");
  def.add_scalar(t, "topdb");
  def.set_shared("char", "smem");
  src += def.head();
  KernelBody b(prec, d);
  b.line("$ red = ($)smem;", d.plain_ptr(t), d.plain_ptr(t));
  b.line("int tid = $;", d.thread_index());
  b.line("I64 batch = $;", d.block_index_x());
  b.line("$ fl = peak[batch] - topdb;", t);
  b.line("$ s = ($)0;", t, t);
  // Threads step by 256 so that their shares are disjoint and cover the item. With 600 elements,
  // thread 100 takes 100 and 356; a thread whose tid is past the end leaves its sum at 0, which is
  // neutral in the tree.
  b.line("for (I64 q = tid; q < nf * NIN; q += 256) {");
  b.line("  I64 t = q / NIN, m = q % NIN;");
  // Strictly below the floor: exactly the elements wispen_cepadj zeroed.
  b.line("  if (M[(batch * nf + t) * NIN + m] < fl) {");
  // The table product is recomputed here because gM holds only 0 for a clamped element.
  b.line("    $ acc = ($)0;", t, t);
  b.line("    for (int k = 0; k < NOUT; ++k)");
  b.line("      acc += D[(I64)k * NIN + m] * gc[((I64)batch * NOUT + k) * nf + t];");
  b.line("    s += acc;");
  b.line("  }");
  b.line("}");
  b.line("red[tid] = s;");
  // Every partial sum must be in shared memory before a thread reads another's slot.
  b.barrier();
  // The first round folds slots 128..255 into 0..127, and after eight rounds slot 0 holds the
  // total.
  b.line("for (int st = 128; st > 0; st >>= 1) {");
  b.line("  if (tid < st) red[tid] += red[tid + st];");
  // This barrier stands outside the condition because all threads of the block must reach it,
  // including those that no longer add.
  b.line("  $", d.barrier());
  b.line("}");
  // One thread per item writes, and items own disjoint blocks of gM: no atomic is needed.
  b.line("if (tid == 0) gM[batch * nf * NIN + idx[batch]] += red[0];");
  GeneratedKernel k;
  k.source = src + b.str() + "}\n";
  k.key = shape_key("cepcsum_", {n_in, n_out, mode_code(prec)});
  k.launch = cepstra_detail::contract("wispen_cepcsum",
                                      {"M", "gM", "gc", "D", "peak", "idx", "nf", "topdb"}, false,
                                      256 * cepstra_detail::compute_bytes(prec));
  return k;
}

}  // namespace wispen::codegen
