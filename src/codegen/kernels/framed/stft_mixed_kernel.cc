/*
 * Generates the kernels for mixed-core plans, with one frame per block or, for two_for_one plans,
 * two. Both emit a prologue that returns the name of the buffer holding the transform, then stores
 * that read this buffer. The header text ends with the opened head, so each generator appends the
 * body and the closing brace.
 */
#include "codegen/kernels/framed/stft_mixed_kernel.h"

#include <string>

#include "codegen/kernel_body.h"
#include "codegen/kernels/fft_radix_plan.h"
#include "codegen/kernels/framed/frame_scaffold.h"
#include "codegen/kernels/framed/stft_stores.h"
#include "codegen/text_cat.h"
#include "common/checks.h"

namespace wispen::codegen {
namespace {

RadixList radices_of(int n) {
  int leftover = 1;
  RadixList r = factorize_fft_radices(n, false, leftover);
  return r;
}

}  // namespace

GeneratedKernel gen_stft_mixed_kernel(const FramePlan& plan, const Backend& dialect) {
  if (plan.two_for_one) return gen_stft_frame_pair_kernel(plan, dialect);
  // A single frame goes through the half-length transform, and its bins are recovered in the store
  // loop.
  const int L = plan.n_fft / 2;
  KernelBody body(plan.prec, dialect);
  const std::string buf = emit_frame_block_prologue(body, plan, L, radices_of(L));
  emit_guarded_spectrum_store(body, plan, buf);
  GeneratedKernel k;
  k.source = cat({emit_stft_kernel_header(plan, dialect), body.str(), "}\n"});
  k.launch = stft_launch_contract(plan, dialect, static_cast<unsigned>(plan.tpf), 1);
  return k;
}

GeneratedKernel gen_stft_frame_pair_kernel(const FramePlan& plan, const Backend& dialect) {
  // The pair needs the full length, since each frame fills one whole component of the complex
  // input.
  const int L = plan.n_fft;
  KernelBody body(plan.prec, dialect);
  const std::string buf = emit_frame_pair_block_prologue(body, plan, L, radices_of(L));
  // Output bases of the two frames. With batch = 1, NFRAMES = 5, NB = 8, fA = 2 and fB = 3 they
  // are 56 and 64. The I64 cast comes first, so the products are formed in 64 bits.
  body.emit("I64 obA = ((I64)batch*NFRAMES + fA) * NB;");
  body.emit("I64 obB = ((I64)batch*NFRAMES + fB) * NB;");
  emit_frame_pair_store_loop(body, plan, buf, L, [&](const std::string& k) {
    emit_frame_pair_store_guard(body, plan, k);
  });
  GeneratedKernel k;
  k.source = cat({emit_stft_kernel_header(plan, dialect), body.str(), "}\n"});
  k.launch = stft_launch_contract(plan, dialect, static_cast<unsigned>(plan.tpf), 2);
  return k;
}

}  // namespace wispen::codegen
