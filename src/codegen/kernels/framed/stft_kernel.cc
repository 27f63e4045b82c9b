/*
 * Assembles the fused kernel for power-of-two frames and hands mixed-core plans to their own
 * generator. The emitters append to one body in execution order: frame indices, shared-memory
 * pointer, twiddle staging, load and transform, then the spectrum store or the feature epilogue.
 * These steps meet in the shared buffer `sh`, which the chosen ending reads. The text then gets
 * its defines and head, and the contract is built from the same plan and thread count.
 */
#include "codegen/kernels/framed/stft_kernel.h"

#include <stdexcept>
#include <string>

#include "codegen/kernel_body.h"
#include "codegen/kernels/ct_passes.h"
#include "codegen/kernels/framed/feature_epilogue.h"
#include "codegen/kernels/framed/frame_cores.h"
#include "codegen/kernels/framed/frame_scaffold.h"
#include "codegen/kernels/framed/stft_mixed_kernel.h"
#include "codegen/kernels/framed/stft_stores.h"
#include "codegen/prelude.h"
#include "codegen/text_cat.h"
#include "common/checks.h"

namespace wispen::codegen {

GeneratedKernel gen_stft_kernel(const FramePlan& plan, const Backend& dialect) {
  // The refusal comes first because the core selection below has no four-step case: such a plan
  // would fall through to the `ct` branch.
  check_arg<std::invalid_argument>(
      plan.core != FrameCore::kFourStep,
      cat({"stft: FourStep core must route to the staged path (n1=", std::to_string(plan.n1),
           " n2=", std::to_string(plan.n2), ")"}));
  if (plan.core == FrameCore::kMixed) return gen_stft_mixed_kernel(plan, dialect);
  const int h = plan.n_fft / 2;
  // Slots reserved ahead of the frames for staged twiddles, zero when they are not staged or are
  // global. For n_fft = 1024 this is 512 + 256 = 768.
  const int twn = plan.twiddles_staged && !plan.twiddles_global ? h + plan.n_fft / 4 : 0;
  // Elements from one frame's buffer to the next, including padding slots. With h = 512 and shift
  // 4 it is 512 + 32 + 1 = 545, so an index padded as i + (i >> 4) fits up to i = 512, which lands
  // on 544.
  const int stride = h + (plan.shp_shift != 0 ? h >> plan.shp_shift : 0) + 1;
  const unsigned threads = static_cast<unsigned>(plan.fpb * plan.tpf);
  const char* core = plan.core == FrameCore::kWarp    ? "warp"
                     : plan.core == FrameCore::kEpt16 ? "ept16"
                                                      : "ct";
  KernelBody body(plan.prec, dialect);
  emit_frame_in_block_indices(body);
  // Each frame of the block gets its own region behind the TWN twiddle slots. A change to TWN or
  // the stride must still fit the shared bytes that the contract takes from the plan.
  body.line("TG cplx* sh = sh_all + TWN + (long)f_local * $;", stride);
  body.line("const DEV $* yb = y + (I64)batch * SIG_LEN;", dialect.scalar_type(plan.in_prec));
  emit_twiddle_staging(body, plan);
  if (plan.core == FrameCore::kWarp) {
    // The warp core's registers a0, a1, ... would collide with the feature epilogue's
    // accumulators a0, a1, a2: a feature kernel keeps the core in its own scope.
    if (plan.feature >= 0) body.append("  {\n");
    emit_fused_load_radix2(body, plan);
    if (plan.feature >= 0) body.append("  }\n");
  } else if (plan.core == FrameCore::kEpt16) {
    emit_fused_load_ept16(body, plan);
  } else {
    emit_pow2_frame_load(body, plan);
    emit_ct_passes(body, plan);
  }
  if (plan.feature < 0) {
    emit_guarded_spectrum_store(body, plan, "sh");
  } else {
    emit_spectral_feature_epilogue(body, plan, "sh");
  }
  GeneratedKernel k;
  k.source = cat({"// wispen rfft<",
                  std::to_string(plan.n_fft),
                  ", EPT<",
                  std::to_string(plan.ept),
                  ">, TPF<",
                  std::to_string(plan.tpf),
                  ">, FPB<",
                  std::to_string(plan.fpb),
                  ">> core=",
                  core,
                  "\n",
                  emit_stft_preamble(plan, dialect),
                  "#define NB ",
                  std::to_string(h + 1),
                  "\n#define F ",
                  std::to_string(plan.fpb),
                  "\n#define TPF ",
                  std::to_string(plan.tpf),
                  "\n#define EPS ",
                  eps_text(plan.eps),
                  "\n#define TWN ",
                  std::to_string(twn),
                  "\n",
                  shp_macro_spaced(plan.shp_shift),
                  stft_kernel_head(plan, dialect, threads),
                  body.str(),
                  "}\n"});
  k.launch = stft_launch_contract(plan, dialect, threads, static_cast<unsigned>(plan.fpb));
  return k;
}

}  // namespace wispen::codegen
