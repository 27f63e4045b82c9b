/*
 * Generates the element-wise half of the cepstra gradient: each thread applies the transposed
 * table to the coefficient gradients of its frame and stores one mel gradient. With the floor
 * enabled, clamped elements store 0 here, and their share is added at the peak by wispen_cepcsum.
 * That kernel must run second, because this one overwrites gM.
 */
#include <string>

#include "codegen/kernel_body.h"
#include "codegen/kernel_def.h"
#include "codegen/kernels/cepstra/cepstra_kernels.h"
#include "codegen/prelude.h"

namespace wispen::codegen {

GeneratedKernel gen_cepadj_kernel(int n_in, int n_out, Precision prec, bool has_top_db,
                                  const Backend& backend) {
  const Backend& d = backend;
  const std::string t = d.scalar_type(prec);
  std::string src =
      d.precision_include(prec) + codegen_prelude(d) + cepstra_detail::nin_nout_macros(n_in, n_out);
  KernelDef def("wispen_cepadj", d);
  def.add_input(t, "M");
  def.add_output(t, "gM");
  def.add_input(t, "gc");
  def.add_input(t, "D");
  def.add_input(t, "peak");
  def.add_scalar("I64", "nf");
  def.add_scalar(t, "topdb");
  src += def.head();
  KernelBody b(prec, d);
  // The flat index q is split within one item: with NIN = 80, q = 165 is band 5 of frame 2.
  elementwise_prologue(b, "q", "nf * NIN", "batch", "I64 t = q / NIN, m = q % NIN;");
  b.line("$ acc = ($)0;", t, t);
  b.line("for (int k = 0; k < NOUT; ++k)");
  // The table is walked down column m, the transpose of the forward's row walk, while successive k
  // are nf apart in gc.
  b.line("  acc += D[(I64)k * NIN + m] * gc[((I64)batch * NOUT + k) * nf + t];");
  b.line("I64 mi = (batch * nf + t) * NIN + m;");
  if (has_top_db) {
    // An element equal to the floor was not clamped: it passes its gradient.
    b.line("gM[mi] = M[mi] >= peak[batch] - topdb ? acc : ($)0;", t);
  } else {
    b.line("gM[mi] = acc;");
  }
  GeneratedKernel k;
  k.source = src + b.str() + "}\n";
  // Without the floor the text reads neither peak nor topdb, yet both stay in the parameter list,
  // so the two variants take the same arguments.
  k.key = shape_key("cepadj_", {n_in, n_out, mode_code(prec), has_top_db ? 1 : 0});
  k.launch = cepstra_detail::contract("wispen_cepadj",
                                      {"M", "gM", "gc", "D", "peak", "nf", "topdb"}, false, 0);
  return k;
}

}  // namespace wispen::codegen
