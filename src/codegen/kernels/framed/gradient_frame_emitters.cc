/*
 * Emits the two halves of a frame's trip through a gradient kernel: the windowed load and forward
 * transform, then the windowed write-back of a result into the gradient. Between them the
 * embedding kernel works on the bins in Xs. Both halves split their samples over the threads by
 * tid and TPF.
 */
#include "codegen/kernels/framed/gradient_frame_emitters.h"

#include "codegen/kernels/framed/window_expr.h"
#include "codegen/kernels/radix_stages.h"
#include "codegen/text_cat.h"

namespace wispen::codegen {
void emit_bufa_reflect_load(KernelBody& body, const FramePlan& plan, const std::string& j) {
  body.line("bufA[SHP($)] = cmk(yb[refl(frame*HOP + $)] * $, ($)0);", j, j,
            window_factor(body, plan, j), body.dialect().scalar_type(plan.prec));
}

std::string emit_frame_fft_block(KernelBody& body, const FramePlan& plan, const RadixList& radices,
                                 int tpf) {
  const int n = plan.n_fft;
  body.for_loop("j", "tid", std::to_string(n), "TPF",
                [&](const std::string& j) { emit_bufa_reflect_load(body, plan, j); });
  // The stages read elements that other threads loaded, so the whole frame must be in place first.
  body.barrier();
  const std::string r = emit_fft_stages_inplace(body, "bufA", n, radices, tpf, false);
  body.for_loop("k", "tid", std::to_string(n / 2 + 1), "TPF",
                [&](const std::string& k) { body.line("Xs[$] = $[SHP($)];", k, r, k); });
  // After this barrier a thread may read bins copied by others, and the transform buffer can be
  // reused without spoiling a pending copy.
  body.barrier();
  return r;
}

void emit_graw_store(KernelBody& body, const FramePlan& plan, const std::string& buf,
                     const std::string& v) {
  if (plan.deterministic) {
    body.line("graw[ob + $] = $[SHP($)].x * $;", v, buf, v, window_factor(body, plan, v));
    return;
  }
  // Overlapping frames hit the same element: with HOP 160, sample 160 of frame 0 and sample 0 of
  // frame 1 both add at offset 160 of the row.
  body.emit(body.dialect().atomic_add_stmt(
      cat({"graw[ob + ", v, "]"}),
      cat({buf, "[SHP(", v, ")].x * ", window_factor(body, plan, v)})));
}

void emit_frame_output_offset(KernelBody& body, const FramePlan& plan, const std::string& buf,
                              const std::string& v) {
  // The offset must match the layout chosen in emit_graw_store. With NF 10 and n_fft 400, frame 3
  // of row 1 starts at 13 * 400 = 5200.
  if (plan.deterministic) {
    body.line("I64 ob = ((I64)batch*NF + frame) * $;", plan.n_fft);
  } else {
    body.emit("I64 ob = (I64)batch*out_len + (I64)frame*HOP;");
  }
  body.for_loop(v, "tid", std::to_string(plan.n_fft), "TPF",
                [&](const std::string& var) { emit_graw_store(body, plan, buf, var); });
}

}  // namespace wispen::codegen
