/*
 * Generates the forward transform from mel bands to coefficients, one output value per thread.
 * Frames of all items are numbered in one run, so a thread derives its frame, coefficient and item
 * from its flat index alone. With the floor enabled, the peaks must already be complete, since
 * each input is raised to its item's floor before it enters the sum.
 */
#include <string>

#include "codegen/kernel_body.h"
#include "codegen/kernel_def.h"
#include "codegen/kernels/cepstra/cepstra_kernels.h"
#include "codegen/prelude.h"

namespace wispen::codegen {

GeneratedKernel gen_cepstra_kernel(int n_in, int n_out, Precision prec, Precision io_prec,
                                   bool has_top_db, const Backend& backend) {
  const Backend& d = backend;
  const std::string t = d.scalar_type(prec);
  const Precision io = cepstra_detail::storage(prec, io_prec);
  const std::string st = d.scalar_type(io);
  std::string src = precision_include(d, io_prec, prec) + codegen_prelude(d) +
                    cepstra_detail::nin_nout_macros(n_in, n_out);
  KernelDef def("wispen_cepstra", d);
  def.add_input(st, "M");
  def.add_output(st, "out");
  def.add_input(t, "D");
  def.add_input(t, "peak");
  def.add_scalar("I64", "nt");
  def.add_scalar("int", "nf");
  def.add_scalar(t, "topdb");
  src += def.head();
  KernelBody b(prec, d);
  b.line("I64 g = (I64)$ * 256 + $;", d.block_index_x(), d.thread_index());
  // The grid is whole blocks: 10 frames of 13 coefficients are 130 values, so threads 130 to 255
  // return here.
  b.line("if (g >= nt * NOUT) return;");
  b.line("I64 f = g / NOUT;");
  b.line("int k = (int)(g % NOUT);");
  // Dividing the frame by the frames per item gives the item: with nf = 100, frame 250 uses
  // peak[2].
  if (has_top_db) b.line("$ lo = peak[f / nf] - topdb;", t);
  b.line("$ acc = ($)0;", t, t);
  // The sum runs over the bands in increasing order, so the result does not depend on timing.
  b.line("for (int m = 0; m < NIN; ++m) {");
  b.line("  $ v = ($)M[f * NIN + m];", t, t);
  // The strict comparison leaves a value equal to the floor unclamped, the same boundary that the
  // gradient kernels use.
  if (has_top_db) b.line("  if (v < lo) v = lo;");
  b.line("  acc += D[(I64)k * NIN + m] * v;");
  b.line("}");
  // The sum stays in the compute precision and is converted once, at the store.
  b.line("out[f * NOUT + k] = $;", d.store_convert(io, "acc"));
  GeneratedKernel k;
  k.source = src + b.str() + "}\n";
  // The floor flag belongs in the key because it adds lines to the text.
  k.key = shape_key("cepstra_", {n_in, n_out, mode_code(prec), mode_code(io), has_top_db ? 1 : 0});
  k.launch = cepstra_detail::contract("wispen_cepstra",
                                      {"M", "out", "D", "peak", "nt", "nf", "topdb"}, true, 0);
  return k;
}

}  // namespace wispen::codegen
