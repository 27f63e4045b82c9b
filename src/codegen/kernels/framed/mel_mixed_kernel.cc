/*
 * Builds the mel kernel for sizes that are not a power of two, one frame per block. The frame
 * prologue emits the load and the FFT and returns the name of the buffer holding the result; the
 * bins of that buffer are then reduced into `powb`, and after a barrier the bands are summed from
 * it. Plans flagged two_for_one leave at once for the frame-pair generator.
 */
#include "codegen/kernels/framed/mel_mixed_kernel.h"

#include <string>

#include "codegen/kernel_body.h"
#include "codegen/kernels/fft_radix_plan.h"
#include "codegen/kernels/framed/frame_scaffold.h"
#include "codegen/kernels/framed/mel_frame_pair_kernel.h"
#include "codegen/kernels/framed/mel_stores.h"
#include "codegen/text_cat.h"

namespace wispen::codegen {

GeneratedKernel gen_mel_mixed_kernel(const FramePlan& plan, const Backend& dialect) {
  if (plan.two_for_one) return gen_mel_frame_pair_kernel(plan, dialect);
  const int L = plan.n_fft / 2;
  int leftover = 1;
  const RadixList radices = factorize_fft_radices(L, false, leftover);
  const int celem = complex_elem_bytes(plan.prec);
  const std::string t_ptr = dialect.plain_ptr(mel_value_type(dialect, plan.prec));
  KernelBody body(plan.prec, dialect);
  const std::string buf = emit_frame_block_prologue(body, plan, L, radices);
  body.if_block("frame < NFRAMES", [&] {
    emit_rfft_post_twiddle_loop(
        body, plan, buf,
        [&](const std::string& k, const std::string& re, const std::string& im) {
          emit_powb_store(body, plan, k, re, im);
        },
        [&](const std::string& v) { emit_mel_edge_bin(body, plan, v); });
  });
  body.barrier();
  body.if_block("frame < NFRAMES", [&] {
    body.emit("I64 mb = ((I64)batch*NFRAMES + frame) * NMELS;");
    emit_mel_row_loop(body, plan, "powb", "mb", "");
  });
  GeneratedKernel k;
  // `sh_all` points to cplx, so the byte size of the FFT work area is divided by the complex size
  // to get an offset in elements. The cast to the real type applies after that addition, which
  // puts `powb` right behind the work area.
  k.source =
      cat({emit_mel_kernel_header(plan, dialect), "  ", t_ptr, " powb = (", t_ptr, ")(sh_all + ",
           std::to_string(plan.block_smem_bytes() / celem), ");\n", body.str(), "}\n"});
  k.launch = mel_launch_contract(mel_mixed_def(plan, dialect), static_cast<unsigned>(plan.tpf), 1,
                                 plan.mel_smem_bytes(true, celem));
  return k;
}

}  // namespace wispen::codegen
