/*
 * Generates a kernel that multiplies each frame by the window in place, its threads striding
 * through the samples TPF apart. The buffer is read as well as written, so a second launch over
 * the same frames would apply the window twice.
 */
#include "codegen/kernels/framed/wscale_kernel.h"

#include "codegen/kernel_body.h"
#include "codegen/kernel_def.h"
#include "codegen/prelude.h"
#include "codegen/text_cat.h"

namespace wispen::codegen {

GeneratedKernel gen_wscale_kernel(int n, int tpf, Precision prec, const Backend& dialect) {
  const std::string t = dialect.scalar_type(prec);
  KernelDef def("wispen_wscale", dialect);
  def.max_threads = static_cast<unsigned>(tpf);
  def.add_output(t, "frames");
  def.add_input(t, "win");
  def.add_scalar("int", "NF");
  KernelBody body(prec, dialect);
  body.line("int tid = $;", dialect.thread_index());
  body.line("int t = $;", dialect.block_index_x());
  body.line("I64 bb = $;", dialect.block_index_y());
  // `bb` is 64-bit, so the whole offset is too: bb = 1, NF = 10, t = 2 and n = 512 give 6144. The
  // `t` inside the text is the frame index; the C++ `t` is the scalar type name.
  body.line("DEV $* fb = frames + (bb * NF + t) * $;", t, n);
  body.for_loop("j", "tid", std::to_string(n), "TPF",
                [&](const std::string& j) { body.line("fb[$] = fb[$] * win[$];", j, j, j); });
  GeneratedKernel k;
  k.source = cat({dialect.precision_include(prec), codegen_prelude(dialect), "#define TPF ",
                  std::to_string(tpf), "\n", def.head(), body.str(), "}\n"});
  k.launch.entry = "wispen_wscale";
  k.launch.block = static_cast<unsigned>(tpf);
  k.launch.rows_per_block = 1;  // grid x = NF frames, grid y = batch rows
  for (const KernelParam& p : def.params()) k.launch.params.push_back(p.name);
  return k;
}

}  // namespace wispen::codegen
