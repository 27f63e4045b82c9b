#include <string>

#include "codegen/kernel_body.h"
#include "codegen/kernel_def.h"
#include "codegen/kernels/cepstra/cepstra_kernels.h"
#include "codegen/prelude.h"

namespace wispen::codegen {

GeneratedKernel gen_cepmaxi_kernel(Precision prec, const Backend& backend) {
  const Backend& d = backend;
  const std::string t = d.scalar_type(prec);
  std::string src = d.precision_include(prec) + codegen_prelude(d);
  KernelDef def("wispen_cepmaxi", d);
  def.add_input(t, "M");
  def.add_output(t, "peak");
  def.add_output("I64", "idx");
  def.add_scalar("I64", "n");
  def.set_shared("char", "smem");
  src += def.head();
  KernelBody b(prec, d);
  b.line("$ red = ($)smem;", d.plain_ptr(t), d.plain_ptr(t));
  // The positions start at byte 2048 in both precisions (float leaves bytes 1024..2047 unused).
  b.line("$ ridx = ($)(smem + 256 * sizeof(I64));", d.plain_ptr("I64"), d.plain_ptr("I64"));
  b.line("int tid = $;", d.thread_index());
  b.line("I64 base = (I64)$ * n;", d.block_index_x());
  b.line("$ m = $;", t, cepstra_detail::max_start(prec));
  b.line("I64 mi = 0;");
  // Within a thread the first position of its largest value wins; in the tree the lower slot
  // keeps its entry on equal values.
  b.line("for (I64 i = tid; i < n; i += 256) { $ v = M[base + i]; if (v > m) { m = v; mi = i; } }",
         t);
  b.line("red[tid] = m; ridx[tid] = mi;");
  b.barrier();
  b.line("for (int s = 128; s > 0; s >>= 1) {");
  b.line(
      "  if (tid < s && red[tid + s] > red[tid]) { red[tid] = red[tid + s]; ridx[tid] = ridx[tid + "
      "s]; }");
  b.line("  $", d.barrier());
  b.line("}");
  b.line("if (tid == 0) { peak[$] = red[0]; idx[$] = ridx[0]; }", d.block_index_x(),
         d.block_index_x());
  GeneratedKernel k;
  k.source = src + b.str() + "}\n";
  k.key = shape_key("cepmaxi_", {mode_code(prec)});
  k.launch = cepstra_detail::contract("wispen_cepmaxi", {"M", "peak", "idx", "n"}, false, 4096);
  return k;
}

}  // namespace wispen::codegen
