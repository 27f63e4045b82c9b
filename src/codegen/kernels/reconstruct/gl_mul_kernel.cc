/*
 * Generates the element-wise product of a real plane and an interleaved complex plane, and pairs
 * the text with a key and a launch contract whose parameter names are copied from the kernel
 * definition.
 */
#include <string>

#include "codegen/kernel_body.h"
#include "codegen/kernel_def.h"
#include "codegen/kernels/reconstruct/griffinlim_kernels.h"
#include "codegen/prelude.h"

namespace wispen::codegen {

GeneratedKernel gen_gl_mul_kernel(Precision prec, const Backend& backend) {
  const Backend& d = backend;
  const std::string t = d.scalar_type(prec);
  KernelDef def("wispen_gl_mul", d);
  def.add_input(t, "S");
  def.add_input(t, "ang");
  def.add_output(t, "Zc");
  def.add_scalar("I64", "total");
  KernelBody b(prec, d);
  b.line("I64 i = (I64)$ * 256 + $;", d.block_index_x(), d.thread_index());
  // The last block may reach past the data: with total 300, threads 44 to 255 of block 1 do
  // nothing.
  b.if_block("i < total", [&] {
    b.line("  Zc[2 * i] = S[i] * ang[2 * i];");
    b.line("  Zc[2 * i + 1] = S[i] * ang[2 * i + 1];");
  });
  GeneratedKernel k;
  k.source = d.precision_include(prec) + codegen_prelude(d) + def.head() + b.str() + "}\n";
  k.key = shape_key("gl_mul_", {static_cast<long long>(prec)});
  k.launch.entry = "wispen_gl_mul";
  k.launch.block = kGriffinLimBlock;
  for (const KernelParam& p : def.params()) k.launch.params.push_back(p.name);
  return k;
}

}  // namespace wispen::codegen
