/*
 * Generates a kernel that widens rows of n values to rows of plen, converting from storage to
 * compute precision on the way.
 */
#include "codegen/kernel_def.h"
#include "codegen/kernels/conv_kernels.h"
#include "codegen/prelude.h"

namespace wispen::codegen {

GeneratedKernel gen_convpad_kernel(Precision prec, Precision io_prec, const Backend& backend) {
  const Backend& d = backend;
  const std::string t = d.scalar_type(prec);
  std::string src = precision_include(d, io_prec, prec) + codegen_prelude(d);
  KernelDef def("wispen_convpad", d);
  def.add_input(d.scalar_type(io_prec), "x");
  def.add_output(t, "out");
  def.add_scalar("I64", "n");
  def.add_scalar("I64", "plen");
  src += def.head();
  KernelBody b(prec, d);
  // The index runs over plen, not n, so the tail gets its zeros in the same pass: n = 3, plen = 8
  // copies j = 0 .. 2 and zeroes 3 .. 7 without reading x there.
  elementwise_prologue(b, "j", "plen", "row", "");
  // Every position of the padded row is written, so the work rows need no clearing.
  b.line("out[row * plen + j] = j < n ? ($)x[row * n + j] : ($)0;", t, t);
  GeneratedKernel k;
  k.source = src + b.str() + "}\n";
  k.key = convpad_key(prec, io_prec);
  k.launch = conv_contract("wispen_convpad", {"x", "out", "n", "plen"});
  return k;
}

}  // namespace wispen::codegen
