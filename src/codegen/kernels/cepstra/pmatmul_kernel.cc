/*
 * Generates a matrix product over the bands of each frame, with one output value per thread. The
 * mode alters only the final store: the product clamped at zero, a second array gated by the sign
 * of the product, or the product itself. The gated form recomputes the product, so it needs the
 * same M and Tt as the forward call it belongs to.
 */
#include <string>

#include "codegen/kernel_body.h"
#include "codegen/kernel_def.h"
#include "codegen/kernels/cepstra/cepstra_kernels.h"
#include "codegen/prelude.h"

namespace wispen::codegen {

GeneratedKernel gen_pmatmul_kernel(int n_in, int n_out, Precision prec, int mode,
                                   const Backend& backend) {
  const Backend& d = backend;
  const std::string t = d.scalar_type(prec);
  std::string src =
      d.precision_include(prec) + codegen_prelude(d) + cepstra_detail::nin_nout_macros(n_in, n_out);
  KernelDef def("wispen_pmatmul", d);
  def.add_input(t, "M");
  def.add_output(t, "out");
  def.add_input(t, "Tt");
  def.add_input(t, "aux");
  def.add_scalar("I64", "nt");
  src += def.head();
  KernelBody b(prec, d);
  b.line("I64 g = (I64)$ * 256 + $;", d.block_index_x(), d.thread_index());
  b.line("if (g >= nt * NOUT) return;");
  // The flat index counts coefficients within frames: with NOUT = 40, g = 85 is coefficient 5 of
  // frame 2.
  b.line("I64 f = g / NOUT;");
  b.line("int k = (int)(g % NOUT);");
  b.line("$ acc = ($)0;", t, t);
  b.line("for (int m = 0; m < NIN; ++m) acc += Tt[(I64)k * NIN + m] * M[f * NIN + m];");
  if (mode == 1) {
    b.line("out[g] = acc < ($)0 ? ($)0 : acc;", t, t);  // forward with the clamp at zero
  } else if (mode == 2) {
    // A product of exactly 0 passes aux through. The product itself is not stored in this mode.
    b.line("out[g] = acc < ($)0 ? ($)0 : aux[g];", t, t);  // the clamp's gradient mask
  } else {
    b.line("out[g] = acc;");
  }
  GeneratedKernel k;
  k.source = src + b.str() + "}\n";
  k.key = shape_key("pmatmul_", {n_in, n_out, mode_code(prec), mode});
  // The parameter list is the same in each mode, although aux is read in mode 2 alone.
  k.launch = cepstra_detail::contract("wispen_pmatmul", {"M", "out", "Tt", "aux", "nt"}, true, 0);
  return k;
}

}  // namespace wispen::codegen
