#include <string>

#include "codegen/kernel_body.h"
#include "codegen/kernel_def.h"
#include "codegen/kernels/reconstruct/griffinlim_kernels.h"
#include "codegen/prelude.h"

namespace wispen::codegen {

GeneratedKernel gen_gl_step_kernel(Precision prec, const Backend& backend) {
  const Backend& d = backend;
  const std::string t = d.scalar_type(prec);
  KernelDef def("wispen_gl_step", d);
  def.add_input(t, "Z");
  def.add_output(t, "prev");
  def.add_output(t, "ang");
  def.add_scalar(t, "alpha");
  def.add_scalar(t, "tiny");
  def.add_scalar("I64", "total");
  const std::string sum = "ur * ur + ui * ui";
  const std::string modulus =
      prec == Precision::kDouble ? "sqrt(" + sum + ")" : std::string(d.sqrt_f32(sum));
  KernelBody b(prec, d);
  b.line("I64 i = (I64)$ * 256 + $;", d.block_index_x(), d.thread_index());
  b.if_block("i < total", [&] {
    // The momentum term u = Z - alpha * prev; tiny keeps the division finite where u is zero.
    b.line("  $ zr = Z[2 * i], zi = Z[2 * i + 1];", t);
    b.line("  $ ur = zr - alpha * prev[2 * i], ui = zi - alpha * prev[2 * i + 1];", t);
    b.line("  $ m = $ + tiny;", t, modulus);
    b.line("  ang[2 * i] = ur / m; ang[2 * i + 1] = ui / m;");
    // prev was read above: this thread alone owns value i, so the plane updates in place.
    b.line("  prev[2 * i] = zr; prev[2 * i + 1] = zi;");
  });
  GeneratedKernel k;
  k.source = d.precision_include(prec) + codegen_prelude(d) + def.head() + b.str() + "}\n";
  k.key = shape_key("gl_step_", {static_cast<long long>(prec)});
  k.launch.entry = "wispen_gl_step";
  k.launch.block = kGriffinLimBlock;
  for (const KernelParam& p : def.params()) k.launch.params.push_back(p.name);
  return k;
}

}  // namespace wispen::codegen
