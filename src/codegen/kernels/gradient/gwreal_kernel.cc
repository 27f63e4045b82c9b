// `wispen_gwreal` of the staged STFT and mel gradients: the real part of every transformed row
// times the window, as per-frame rows of the padded-domain gradient. One block per (frame, batch
// item): grid x is the frame count exactly (there is no frame guard).
#include <string>

#include "codegen/kernel_body.h"
#include "codegen/kernel_def.h"
#include "codegen/kernels/gradient/gradient_kernel_parts.h"
#include "codegen/kernels/gradient/gradient_kernels.h"
#include "codegen/line_templates.h"
#include "codegen/prelude.h"
#include "codegen/text_cat.h"

namespace wispen::codegen {

using namespace gradient_detail;  // NOLINT: the family's shared parts

GeneratedKernel gen_gwreal_kernel(int n, int tpf, Precision prec, const Backend& dialect) {
  check_compute_precision(prec, "wispen_gwreal");
  const std::string t = dialect.scalar_type(prec);
  KernelDef def("wispen_gwreal", dialect);
  def.max_threads = static_cast<unsigned>(tpf);
  def.add_input("cplx", "F");
  def.add_output(t, "frames");
  def.add_input(t, "win");
  def.add_scalar("int", "NF");

  KernelBody body(prec, dialect);
  body.line("int tid = $;", dialect.thread_index());
  body.line("int t = $;", dialect.block_index_x());
  body.line("I64 bb = $;", dialect.block_index_y());
  body.line("const DEV cplx* fb = F + (bb * NF + t) * $;", n);
  body.line("DEV $* ob = frames + (bb * NF + t) * $;", t, n);
  body.for_loop("j", "tid", std::to_string(n), "TPF",
                [&](const std::string& j) { body.line("ob[$] = fb[$].x * win[$];", j, j, j); });

  GeneratedKernel k;
  k.source = cat({dialect.precision_include(prec), complex_prelude(dialect, prec),
                  define_line("TPF", tpf), def.head(), body.str(), "}\n"});
  k.launch = frame_contract(def, tpf, 0);
  k.key = shape_key("cgwreal_", {n, tpf, mode_code(prec)});
  return k;
}

}  // namespace wispen::codegen
