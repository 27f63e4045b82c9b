// `stft_adjoint_crop`: the reflect fold that turns the padded-domain gradient of the STFT into
// the gradient of the signal. Sample j is read by the padded positions PAD + j, PAD - j (for
// 1 <= j <= PAD) and 2L - 2 + PAD - j (from PAD + L on): exactly those whose reflect index is j.
// One thread per sample sums them in the order direct, left, right; in the per-frame layout each
// position is itself the sum of the covering frames' rows in increasing frame order, so the
// result is the same bytes on every run.
#include <string>

#include "codegen/kernel_body.h"
#include "codegen/kernel_def.h"
#include "codegen/kernels/gradient/gradient_kernel_parts.h"
#include "codegen/kernels/gradient/gradient_kernels.h"
#include "codegen/prelude.h"
#include "codegen/text_cat.h"

namespace wispen::codegen {

using namespace gradient_detail;  // NOLINT: the family's shared parts

namespace {

// acc += the rows of the frames covering padded position `pos` (n and hop written as numbers).
void emit_overlap_frame_sum(KernelBody& body, int n, int hop, const std::string& pos) {
  body.line("{ I64 pp = $;", pos);
  body.line("  int t0 = (int)((pp - $ + $ - 1) / $); if (t0 < 0) t0 = 0;", n - 1, hop, hop);
  body.line("  int t1 = (int)(pp / $); if (t1 > NF-1) t1 = NF-1;", hop);
  body.emit("  for (int t=t0; t<=t1; ++t)");
  body.line("    acc += graw[((I64)batch*NF + t)*$ + (pp - (I64)t*$)];", n, hop);
  body.emit("}");
}

}  // namespace

GeneratedKernel gen_stft_adjoint_crop_kernel(const FramePlan& plan, const Backend& dialect) {
  check_compute_precision(plan.prec, "stft_adjoint_crop");
  const std::string t = dialect.scalar_type(plan.prec);
  KernelDef def("stft_adjoint_crop", dialect);
  def.add_input(t, "graw");
  def.add_output(t, "gx");
  def.add_scalar("int", "L");
  def.add_scalar("int", "PAD");
  def.add_scalar("int", "NF");
  def.add_scalar("I64", "out_len");

  KernelBody body(plan.prec, dialect);
  body.line("I64 j = (I64)$ * $ + $;", dialect.block_index_x(), dialect.block_dim(),
            dialect.thread_index());
  body.line("int batch = $;", dialect.block_index_y());
  body.emit("if (j >= L) return;");
  body.line("$ acc = ($)0;", t, t);
  if (!plan.deterministic) {
    body.emit("I64 base = (I64)batch*out_len;");
    body.line("acc = (I64)PAD + j < out_len ? graw[base + PAD + j] : ($)0;", t);
    body.emit("if (j >= 1 && j <= PAD) acc += graw[base + PAD - j];");
    body.emit("I64 rp = (I64)2*L - 2 + PAD - j;");
    body.emit("if (rp >= PAD + L && rp < out_len) acc += graw[base + rp];");
  } else {
    // A position at or past out_len is covered by no frame: the direct sum needs no guard.
    emit_overlap_frame_sum(body, plan.n_fft, plan.hop, "PAD + j");
    body.append("  if (j >= 1 && j <= PAD) {\n");
    emit_overlap_frame_sum(body, plan.n_fft, plan.hop, "PAD - j");
    body.append("  }\n");
    body.emit("I64 rp = (I64)2*L - 2 + PAD - j;");
    body.append("  if (rp >= PAD + L && rp < out_len) {\n");
    emit_overlap_frame_sum(body, plan.n_fft, plan.hop, "rp");
    body.append("  }\n");
  }
  body.emit("gx[(I64)batch*L + j] = acc;");

  GeneratedKernel k;
  k.source = cat({dialect.precision_include(plan.prec), codegen_prelude(dialect), def.head(),
                  body.str(), "}\n"});
  k.launch = element_contract(def);
  // The accumulated fold is the same text for every frame length and hop.
  k.key = plan.deterministic ? shape_key("cgcrop_", {mode_code(plan.prec), 1, plan.n_fft, plan.hop})
                             : shape_key("cgcrop_", {mode_code(plan.prec), 0});
  return k;
}

}  // namespace wispen::codegen
