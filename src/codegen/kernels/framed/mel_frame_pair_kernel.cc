/*
 * Assembles the mel kernel for odd lengths, where each block transforms two real frames at once.
 * The prologue loads and transforms the pair, the store loop separates it into two power arrays in
 * shared memory, and a row loop per frame then forms the bands.
 */
#include "codegen/kernels/framed/mel_frame_pair_kernel.h"

#include <string>

#include "codegen/kernel_body.h"
#include "codegen/kernels/fft_radix_plan.h"
#include "codegen/kernels/framed/frame_scaffold.h"
#include "codegen/kernels/framed/mel_stores.h"
#include "codegen/kernels/framed/stft_stores.h"
#include "codegen/text_cat.h"

namespace wispen::codegen {

GeneratedKernel gen_mel_frame_pair_kernel(const FramePlan& plan, const Backend& dialect) {
  const int L = plan.n_fft;
  int leftover = 1;
  const RadixList radices = factorize_fft_radices(L, false, leftover);
  const int celem = complex_elem_bytes(plan.prec);
  const std::string t_ptr = dialect.plain_ptr(mel_value_type(dialect, plan.prec));
  KernelBody body(plan.prec, dialect);
  const std::string buf = emit_frame_pair_block_prologue(body, plan, L, radices);
  emit_frame_pair_store_loop(body, plan, buf, L,
                             [&](const std::string& k) { emit_powab_store(body, plan, k); });
  // Band sums read power bins written by other threads, so both arrays must be complete. It stands
  // outside the conditions so that every thread reaches it.
  body.barrier();
  body.if_block("fA < NFRAMES", [&] {
    body.emit("I64 mbA = ((I64)batch*NFRAMES + fA) * NMELS;");
    emit_mel_row_loop(body, plan, "powA", "mbA", "");
  });
  // With NFRAMES = 5, pair 2 has fA = 4 and fB = 5, so only the first row is written.
  body.if_block("fB < NFRAMES", [&] {
    body.emit("I64 mbB = ((I64)batch*NFRAMES + fB) * NMELS;");
    emit_mel_row_loop(body, plan, "powB", "mbB", "");
  });
  GeneratedKernel k;
  // The offset is added before the cast, so it counts complex elements: 3200 bytes at 8 per
  // element would give 400.
  k.source = cat({emit_mel_kernel_header(plan, dialect), "  ", t_ptr, " powA = (", t_ptr,
                  ")(sh_all + ", std::to_string(plan.block_smem_bytes() / celem), ");\n", "  ",
                  t_ptr, " powB = powA + NB;\n", body.str(), "}\n"});
  k.launch = mel_launch_contract(mel_mixed_def(plan, dialect), static_cast<unsigned>(plan.tpf), 2,
                                 plan.mel_smem_bytes(true, celem));
  return k;
}

}  // namespace wispen::codegen
