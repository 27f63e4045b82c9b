/*
 * Builds the text and launch contract of a mel kernel that runs several power-of-two frames per
 * block. gen_mel_kernel writes the body in run order: indices and pointers, twiddle staging, frame
 * load and FFT in `sh`, then the epilogue that turns bins into powers and powers into bands or
 * coefficients. The macros and the base pointers `sh_all` and `pow_all` that the body relies on
 * are put in front when the text is joined. The shared-memory layout is spelled out in the
 * pointers, the macros and the byte count, so a change to it has to reach all three.
 */
#include "codegen/kernels/framed/mel_kernel.h"

#include "codegen/kernel_def.h"
#include "codegen/kernels/ct_passes.h"
#include "codegen/kernels/fft_radix_plan.h"
#include "codegen/kernels/framed/cepstra_epilogue.h"
#include "codegen/kernels/framed/frame_cores.h"
#include "codegen/kernels/framed/frame_scaffold.h"
#include "codegen/kernels/framed/mel_stores.h"
#include "codegen/kernels/framed/stft_stores.h"
#include "codegen/prelude.h"
#include "codegen/text_cat.h"

namespace wispen::codegen {
namespace {

// Complex values of one frame buffer, spare SHP slots included.
int frame_stride(const FramePlan& plan) {
  // With n_fft 1024 and shp_shift 4, h is 512 and the stride is 512 + 32 + 1 = 545 values; with
  // shp_shift 0 it is 513.
  const int h = plan.n_fft / 2;
  return h + (plan.shp_shift != 0 ? h >> plan.shp_shift : 0) + 1;
}

// `D` is added after the common parameters, so plans without cepstra keep the same list minus its
// last entry. `smem` is declared as char because it holds complex values followed by real ones;
// the generated text casts it to both.
KernelDef mel_def(const FramePlan& plan, const Backend& dialect) {
  KernelDef def("wispen_mel", dialect);
  def.max_threads = static_cast<unsigned>(plan.fpb * plan.tpf);
  const std::string t = dialect.scalar_type(plan.prec);
  add_mel_kernel_params(def, t, dialect.scalar_type(plan.in_prec),
                        dialect.scalar_type(plan.out_prec));
  if (plan.n_cep > 0) def.add_input(t, "D");
  def.set_shared("char", "smem");
  return def;
}

}  // namespace

void emit_mel_epilogue(KernelBody& body, const FramePlan& plan, const std::string& buf) {
  body.if_block("frame < NFRAMES", [&] {
    emit_rfft_post_twiddle_loop(
        body, plan, buf,
        [&](const std::string& k, const std::string& re, const std::string& im) {
          emit_powb_store(body, plan, k, re, im);
        },
        [&](const std::string& v) { emit_mel_edge_bin(body, plan, v); });
  });
  // A thread's bands read bins that other threads of the frame stored, so all of `powb` has to be
  // written before the first sum.
  body.barrier();
  if (plan.n_cep <= 0) {
    body.if_block("frame < NFRAMES", [&] {
      // The cast comes before the product so that large batches do not overflow int: 1000 rows of
      // 30000 frames with 128 bands already give 3.84e9.
      body.emit("I64 mb = ((I64)batch*NFRAMES + frame) * NMELS;");
      emit_mel_row_loop(body, plan, "powb", "mb", "");
    });
    return;
  }
  // The bands stay in shared memory here, because the coefficients are summed from the bands of
  // the whole frame and those come from different threads. That is also why a second barrier
  // follows.
  body.if_block("frame < NFRAMES", [&] { emit_mel_row_loop(body, plan, "powb", "", "bandb"); });
  body.barrier();
  body.if_block("frame < NFRAMES", [&] {
    body.emit("I64 ob = ((I64)batch*NFRAMES + frame) * NCEP;");
    emit_cepstra_loop(body, plan, "bandb", "ob");
  });
}

GeneratedKernel gen_mel_kernel(const FramePlan& plan, const Backend& dialect) {
  const int h = plan.n_fft / 2;
  // Twiddles take shared space only when they are staged and not global. For n_fft 1024 that is
  // 512 + 256 = 768 values; otherwise TWN is 0 and the frame buffers start at `sh_all`.
  const int twn = plan.twiddles_staged && !plan.twiddles_global ? h + plan.n_fft / 4 : 0;
  const int stride = frame_stride(plan);
  const std::string t = mel_value_type(dialect, plan.prec);
  const std::string cplx_ptr = dialect.plain_ptr("cplx");
  const std::string t_ptr = dialect.plain_ptr(t);
  const KernelDef def = mel_def(plan, dialect);

  KernelBody body(plan.prec, dialect);
  emit_frame_in_block_indices(body);
  body.line("TG cplx* sh = sh_all + TWN + (long)f_local * $;", stride);
  body.line("TG $* powb = pow_all + (long)f_local * NB;", t);
  // `bandb` starts behind the F power arrays. It is declared only with cepstra, since only then do
  // the shared bytes below include room for it.
  if (plan.n_cep > 0) body.line("TG $* bandb = pow_all + (long)F * NB + (long)f_local * NMELS;", t);
  body.line("const DEV $* yb = y + (I64)batch * SIG_LEN;", dialect.scalar_type(plan.in_prec));
  emit_twiddle_staging(body, plan);
  // The first two cores get load and transform from one emitter; the remaining core needs the load
  // and the passes as separate steps, in this order. Each branch must leave the half-length
  // transform in `sh`, which the epilogue reads.
  if (plan.core == FrameCore::kWarp) {
    emit_fused_load_radix2(body, plan);
  } else if (plan.core == FrameCore::kEpt16) {
    emit_fused_load_ept16(body, plan);
  } else {
    emit_pow2_frame_load(body, plan);
    emit_ct_passes(body, plan);
  }
  emit_mel_epilogue(body, plan, "sh");

  GeneratedKernel k;
  k.source = cat({emit_stft_preamble(plan, dialect),
                  "#define NB ",
                  std::to_string(h + 1),
                  "\n#define NMELS ",
                  std::to_string(plan.n_mels),
                  "\n",
                  "#define F ",
                  std::to_string(plan.fpb),
                  "\n#define TPF ",
                  std::to_string(plan.tpf),
                  "\n",
                  "#define EPS ",
                  eps_text(plan.eps),
                  "\n#define TWN ",
                  std::to_string(twn),
                  "\n",
                  shp_macro_spaced(plan.shp_shift),
                  plan.n_cep > 0 ? cat({"#define NCEP ", std::to_string(plan.n_cep), "\n"}) : "",
                  def.head(),
                  "  ",
                  cplx_ptr,
                  " sh_all = (",
                  cplx_ptr,
                  ")smem;\n",
                  "  ",
                  t_ptr,
                  " pow_all = (",
                  t_ptr,
                  ")(sh_all + TWN + (long)F * ",
                  std::to_string(stride),
                  ");\n",
                  body.str(),
                  "}\n"});
  // Half kernels keep powers and bands in float, so an element there takes 4 bytes rather than the
  // size of a half. With 2 frames per block and 80 bands, the band arrays add 4 * 2 * 80 = 640
  // bytes.
  const int relem = plan.prec == Precision::kHalf ? 4 : real_elem_bytes(plan.prec);
  const int shared = plan.mel_smem_bytes(false, complex_elem_bytes(plan.prec)) +
                     (plan.n_cep > 0 ? relem * plan.fpb * plan.n_mels : 0);
  k.launch = mel_launch_contract(def, static_cast<unsigned>(plan.fpb * plan.tpf),
                                 static_cast<unsigned>(plan.fpb), shared);
  return k;
}

}  // namespace wispen::codegen
