/*
 * Generates a kernel that copies a window of outlen values out of each row of nf, packing the
 * windows without gaps.
 */
#include "codegen/kernel_def.h"
#include "codegen/kernels/conv_kernels.h"
#include "codegen/prelude.h"

namespace wispen::codegen {

GeneratedKernel gen_convslice_kernel(Precision prec, Precision io_prec, const Backend& backend) {
  const Backend& d = backend;
  std::string src = precision_include(d, io_prec, prec) + codegen_prelude(d);
  KernelDef def("wispen_convslice", d);
  def.add_input(d.scalar_type(prec), "x");
  def.add_output(d.scalar_type(io_prec), "y");
  def.add_scalar("I64", "nf");
  def.add_scalar("I64", "start");
  def.add_scalar("I64", "outlen");
  src += def.head();
  KernelBody b(prec, d);
  elementwise_prologue(b, "j", "outlen", "row", "");
  // For nf = 16, start = 3, outlen = 10, row 1 begins reading at x[19] and writing at y[10]. start
  // + outlen must not exceed nf, or the read runs into the next row.
  b.line("y[row * outlen + j] = $;", d.store_convert(io_prec, "x[row * nf + start + j]"));
  GeneratedKernel k;
  k.source = src + b.str() + "}\n";
  k.key = convslice_key(prec, io_prec);
  k.launch = conv_contract("wispen_convslice", {"x", "y", "nf", "start", "outlen"});
  return k;
}

}  // namespace wispen::codegen
