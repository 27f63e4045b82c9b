/*
 * Generates the text and launch contract of an in-place complex multiply that scales each row of z
 * by a spectrum w.
 */
#include "codegen/kernel_def.h"
#include "codegen/kernels/conv_kernels.h"
#include "codegen/prelude.h"

namespace wispen::codegen {

GeneratedKernel gen_convmul_kernel(Precision prec, const Backend& backend) {
  const Backend& d = backend;
  std::string src = d.precision_include(prec) + complex_prelude(d, prec);
  KernelDef def("wispen_convmul", d);
  def.add_input("cplx", "w");
  def.add_output("cplx", "z");  // read and written: the product replaces the signal spectrum
  def.add_scalar("I64", "nb");
  def.add_scalar("int", "bstride");
  src += def.head();
  KernelBody b(prec, d);
  elementwise_prologue(b, "i", "nb", "row", "");
  // With bstride 0 every row reads the first nb values of w: for nb = 5, row = 2, i = 3, z[13]
  // takes w[3], otherwise w[13].
  b.line("z[row * nb + i] = cmul(z[row * nb + i], w[(bstride ? row : 0) * nb + i]);");
  GeneratedKernel k;
  k.source = src + b.str() + "}\n";
  k.key = convmul_key(prec);
  k.launch = conv_contract("wispen_convmul", {"w", "z", "nb", "bstride"});
  return k;
}

}  // namespace wispen::codegen
