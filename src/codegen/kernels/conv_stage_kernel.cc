/*
 * Generates the kernel that places rows of len values at offset off inside rows of nf. Reversal
 * and conjugation are settled while the text is built, so each combination is a kernel of its own
 * and the running kernel tests neither flag.
 */
#include "codegen/kernel_def.h"
#include "codegen/kernels/conv_kernels.h"
#include "codegen/prelude.h"

namespace wispen::codegen {

GeneratedKernel gen_convstage_kernel(Precision prec, Precision io_prec, bool is_complex,
                                     bool reverse, bool conjugate, const Backend& backend) {
  const Backend& d = backend;
  const Precision io = is_complex ? prec : io_prec;  // complex rows are never half
  std::string src =
      precision_include(d, io, prec) + (is_complex ? complex_prelude(d, prec) : codegen_prelude(d));
  KernelDef def("wispen_convstage", d);
  def.add_input(is_complex ? "cplx" : d.scalar_type(io), "x");
  def.add_output(is_complex ? "cplx" : d.scalar_type(prec), "out");
  def.add_scalar("I64", "len");
  def.add_scalar("I64", "nf");
  def.add_scalar("I64", "off");
  src += def.head();
  KernelBody b(prec, d);
  elementwise_prologue(b, "j", "len", "row", "");
  // Reversal changes only the read index: with len = 4, j = 0 reads element 3 and j = 3 reads
  // element 0. The write position stays off + j, so off + len must not exceed nf or a row spills
  // into the next.
  const std::string element =
      std::string("x[row * len + ") + (reverse ? "(len - 1 - j)" : "j") + "]";
  if (!is_complex) {
    b.line("out[row * nf + off + j] = ($)$;", d.scalar_type(prec), element);
  } else if (!conjugate) {
    b.line("out[row * nf + off + j] = $;", element);
  } else {
    // The element goes through v so that x is read once for both parts.
    b.line("cplx v = $; out[row * nf + off + j] = cmk(v.x, -v.y);", element);
  }
  GeneratedKernel k;
  k.source = src + b.str() + "}\n";
  k.key = convstage_key(prec, io_prec, is_complex, reverse, conjugate);
  k.launch = conv_contract("wispen_convstage", {"x", "out", "len", "nf", "off"});
  return k;
}

}  // namespace wispen::codegen
