// `istft_adjoint_pre`: the transpose of the inverse STFT's normalisation y[i] = q[i + pad] /
// env(i + pad): one thread per padded position p divides the incoming signal gradient by the
// window-square envelope of the frames covering p, and writes 0 in the centre padding and where
// the envelope is at most 1e-8 (where the inverse writes 0 instead of dividing).
#include <string>

#include "codegen/kernel_body.h"
#include "codegen/kernel_def.h"
#include "codegen/kernels/framed/frame_scaffold.h"
#include "codegen/kernels/gradient/gradient_kernel_parts.h"
#include "codegen/kernels/gradient/gradient_kernels.h"
#include "codegen/prelude.h"
#include "codegen/text_cat.h"

namespace wispen::codegen {

using namespace gradient_detail;  // NOLINT: the family's shared parts

GeneratedKernel gen_istft_adjoint_pre_kernel(const FramePlan& plan, const Backend& dialect) {
  check_compute_precision(plan.prec, "istft_adjoint_pre");
  const int n = plan.n_fft;
  const int hop = plan.hop;
  const std::string t = dialect.scalar_type(plan.prec);
  KernelDef def("istft_adjoint_pre", dialect);
  def.add_input(t, "gy");
  def.add_output(t, "g");
  def.add_input(t, "win");
  def.add_scalar("int", "L");
  def.add_scalar("int", "pad");
  def.add_scalar("int", "NF");
  def.add_scalar("I64", "out_len");

  KernelBody body(plan.prec, dialect);
  body.line("I64 p = (I64)$ * $ + $;", dialect.block_index_x(), dialect.block_dim(),
            dialect.thread_index());
  body.line("int batch = $;", dialect.block_index_y());
  body.emit("if (p >= out_len) return;");
  body.emit("I64 i = p - pad;");
  body.line("if (i < 0 || i >= L) { g[(I64)batch*out_len + p] = ($)0; return; }", t);
  // The frames covering p: t0 = max(0, ceil((p - n + 1)/hop)), t1 = min(NF - 1, floor(p/hop));
  // a negative numerator truncates to a value the clamp raises to 0.
  body.line("int t0 = (int)((p - $ + $ - 1) / $); if (t0 < 0) t0 = 0;", n - 1, hop, hop);
  body.line("int t1 = (int)(p / $); if (t1 > NF-1) t1 = NF-1;", hop);
  body.line("$ env=($)0;", t, t);
  emit_istft_window_envelope(body, plan);
  body.line("$ gv = gy[(I64)batch*L + i];", t);
  body.line("g[(I64)batch*out_len + p] = (env > ($)1e-8) ? gv/env : ($)0;", t, t);

  GeneratedKernel k;
  k.source = cat({dialect.precision_include(plan.prec), codegen_prelude(dialect), def.head(),
                  body.str(), "}\n"});
  k.launch = element_contract(def);
  k.key = shape_key("ciapre_", {n, hop, mode_code(plan.prec), window_key(plan.window_mode)});
  return k;
}

}  // namespace wispen::codegen
