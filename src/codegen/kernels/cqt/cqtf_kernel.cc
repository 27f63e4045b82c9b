// The fused constant-Q frame kernel `wispen_cqtf`: one octave's bins for every frame, computed
// straight from the zero-padded level signal in one launch. Each frame slot of a block loads its
// n_fft unwindowed samples, transforms them as the half-length complex FFT of the sample pairs
// (the framed family's cores), splits that into the n_fft/2 + 1 bins of the real spectrum, which
// stay in shared memory, and reduces them with the octave's kernel rows. The two-kernel route
// (STFT into a global spectrum buffer, then `wispen_cqtred`) computes the same values; this one
// never writes the spectrum out.
//
// Shared memory, viewed as `cplx` from its start: TWN staged twiddles, then F FFT work areas of
// PB = n_fft/2 + n_fft/32 + 1 elements (SHP padding, one slot per 16), then F spectra of NB.
// Every thread of a block reaches every barrier, also in frame slots past NFRAMES, which
// transform zeros and store nothing.
#include <bit>
#include <stdexcept>
#include <string>

#include "codegen/kernel_body.h"
#include "codegen/kernel_def.h"
#include "codegen/kernels/cqt/cqt_kernel_parts.h"
#include "codegen/kernels/cqt/cqt_kernels.h"
#include "codegen/kernels/ct_passes.h"
#include "codegen/kernels/fft_radix_plan.h"
#include "codegen/kernels/framed/frame_cores.h"
#include "codegen/kernels/framed/frame_scaffold.h"
#include "codegen/prelude.h"
#include "codegen/text_cat.h"
#include "common/checks.h"

namespace wispen::codegen {
namespace {

constexpr int kCqtfShift = 4;  // SHP: one pad slot after every 16 bins

bool twiddles_in_shared(const FramePlan& plan) {
  return plan.twiddles_staged && !plan.twiddles_global;
}

int staged_twiddles(const FramePlan& plan) {
  return twiddles_in_shared(plan) ? plan.n_fft / 2 + plan.n_fft / 4 : 0;
}

// The plans the text is written for: those the CQT frame launcher makes. Anything else would
// need key pieces the launcher never varies, or would break the shared layout.
void check_cqtf_plan(const FramePlan& plan, int kind_code) {
  cqt_detail::check_cqt_precision(plan.prec, "wispen_cqtf");
  check_arg<std::invalid_argument>(kind_code >= 0 && kind_code <= 3,
                                   "wispen_cqtf: unknown output kind");
  check_arg<std::invalid_argument>(
      plan.n_fft >= 2 && std::has_single_bit(static_cast<unsigned>(plan.n_fft)),
      "wispen_cqtf: n_fft must be a power of two of at least 2");
  check_arg<std::invalid_argument>(plan.hop >= 1, "wispen_cqtf: hop must be at least 1");
  check_arg<std::invalid_argument>(plan.core == FrameCore::kCooleyTukey ||
                                       plan.core == FrameCore::kWarp ||
                                       plan.core == FrameCore::kEpt16,
                                   "wispen_cqtf: the core must be cooley_tukey, warp or ept16");
  check_arg<std::invalid_argument>(
      plan.tpf >= 1 && plan.fpb >= 1 && plan.ept >= 1 && plan.tpf * plan.fpb <= 1024,
      "wispen_cqtf: threads per frame and frames per block must be at least 1, at most 1024 "
      "threads per block");
  check_arg<std::invalid_argument>(
      plan.pad == 0 && plan.window_mode == 4 && plan.shp_shift == kCqtfShift &&
          plan.in_prec == plan.prec && plan.feature < 0 && !plan.two_for_one,
      "wispen_cqtf: frames are unpadded, unwindowed, in the compute precision, SHP shift 4");
  check_arg<std::invalid_argument>(
      plan.twiddles_staged == (plan.prec == Precision::kDouble) &&
          (plan.twiddles_staged || !plan.twiddles_global),
      "wispen_cqtf: double plans take their twiddles from the table, float plans form them");
  if (plan.core == FrameCore::kEpt16) {
    const int d = plan.n_fft / 2;
    const RadixList radices = pow2_radix_split(std::countr_zero(static_cast<unsigned>(d)));
    check_arg<std::invalid_argument>(
        !radices.empty() && plan.tpf * radices.front() == d,
        "wispen_cqtf: the ept16 core takes n_fft/2 over its first radix threads per frame");
  }
}

KernelDef cqtf_def(const FramePlan& plan, OutputKind kind, const Backend& d) {
  const std::string t = d.scalar_type(plan.prec);
  const Precision out = cqt_storage(plan.prec, plan.out_prec);
  const std::string to = kind != OutputKind::kComplex ? d.scalar_type(out)
                         : out == plan.prec           ? std::string("cplx")
                                                      : d.vector2_type(out);
  KernelDef def("wispen_cqtf", d);
  def.max_threads = static_cast<unsigned>(plan.fpb * plan.tpf);
  def.add_input(t, "y");
  def.add_output(to, "out");
  def.add_input("cplx", "tw");
  def.add_input(t, "br");
  def.add_input(t, "bi");
  def.add_input("int", "blo");
  def.add_input("int", "bhi");
  def.add_scalar("int", "NFRAMES");
  def.add_scalar("int", "SIG_LEN");
  def.add_scalar("int", "rows");
  def.add_scalar("int", "n_bins");
  def.add_scalar("int", "row_lo");
  def.add_scalar("I64", "nf");
  def.add_scalar(t, "eps");
  def.set_shared("char", "smem");
  return def;
}

// Bin k of the frame's real spectrum into the shared spectrum.
void emit_cqtf_spectrum_store(KernelBody& body, const std::string& k, const std::string& re,
                              const std::string& im) {
  body.line("specb[$] = cmk($, $);", k, re, im);
}

// The Nyquist bin, written by the frame's thread 0.
void emit_cqtf_nyquist_store(KernelBody& body, const FramePlan& plan, const std::string& re) {
  body.line("if (tid == 0) specb[$] = cmk($, ($)0);", plan.n_fft / 2, re,
            body.dialect().scalar_type(plan.prec));
}

// The spectrum section: the real split of the frame's FFT in `sh` into `specb`.
void emit_cqtf_bin_loop(KernelBody& body, const FramePlan& plan) {
  body.if_block("frame < NFRAMES", [&] {
    emit_rfft_post_twiddle_loop(
        body, plan, "sh",
        [&](const std::string& k, const std::string& re, const std::string& im) {
          emit_cqtf_spectrum_store(body, k, re, im);
        },
        [&](const std::string& re) { emit_cqtf_nyquist_store(body, plan, re); });
  });
}

// Kernel row k over its nonzero span of the shared spectrum (the unconjugated product of the
// staged reduction), stored in the output kind.
void emit_cqtf_bin(KernelBody& body, const FramePlan& plan, OutputKind kind, const std::string& k) {
  const Backend& d = body.dialect();
  const std::string t = d.scalar_type(plan.prec);
  const Precision out = cqt_storage(plan.prec, plan.out_prec);
  body.line("const DEV $* wr = br + (I64)$ * NB;", t, k);
  body.line("const DEV $* wi = bi + (I64)$ * NB;", t, k);
  body.line("$ re = ($)0, im = ($)0;", t, t, t);
  body.line("const int lo = blo[$], hi = bhi[$];", k, k);
  body.emit("for (int i = lo; i <= hi; ++i) {");
  body.emit("  re += wr[i] * specb[i].x - wi[i] * specb[i].y;");
  body.emit("  im += wr[i] * specb[i].y + wi[i] * specb[i].x;");
  body.emit("}");
  body.line("I64 idx = ((I64)batch * n_bins + row_lo + $) * nf + frame;", k);
  if (kind == OutputKind::kComplex) {
    body.line("out[idx] = $;", d.complex_value(out, "re", "im"));
    return;
  }
  body.line("$ p = re * re + im * im;", t);
  const bool dbl = plan.prec == Precision::kDouble;
  std::string v;
  if (kind == OutputKind::kMagnitude)
    v = dbl ? std::string("sqrt(p)") : d.sqrt_f32("p");
  else if (kind == OutputKind::kPower)
    v = "p";
  else
    v = dbl ? std::string("10.0 * log10(p + eps)") : "10.0f * " + d.log10_f32("p + eps");
  body.line("out[idx] = $;", d.store_convert(out, v));
}

std::string cqtf_body(const FramePlan& plan, OutputKind kind, const Backend& d) {
  KernelBody body(plan.prec, d);
  emit_frame_in_block_indices(body);
  body.line("TG cplx* sh = sh_all + TWN + (long)f_local * $;", plan.padded_bins());
  body.emit("TG cplx* specb = spec_all + (long)f_local * NB;");
  body.line("const DEV $* yb = y + (I64)batch * SIG_LEN;", d.scalar_type(plan.prec));
  emit_twiddle_staging(body, plan);
  if (plan.core == FrameCore::kWarp) {
    emit_fused_load_radix2(body, plan);
  } else if (plan.core == FrameCore::kEpt16) {
    emit_fused_load_ept16(body, plan);
  } else {
    emit_pow2_frame_load(body, plan);
    emit_ct_passes(body, plan);
  }
  emit_cqtf_bin_loop(body, plan);
  body.barrier();
  body.if_block("frame < NFRAMES", [&] {
    body.for_loop("k", "tid", "rows", "TPF",
                  [&](const std::string& k) { emit_cqtf_bin(body, plan, kind, k); });
  });
  return body.str();
}

}  // namespace

std::string cqtf_kernel_key(const FramePlan& plan, OutputKind kind) {
  const std::string key =
      shape_key("raw_cqtf_", {plan.n_fft, plan.hop, mode_code(plan.prec), static_cast<int>(kind),
                              mode_code(cqt_storage(plan.prec, plan.out_prec)), plan.fpb, plan.ept,
                              plan.tpf, static_cast<int>(plan.core)});
  // Global twiddles change the text (no staging, TWN 0) under otherwise equal pieces.
  return plan.twiddles_global ? key + "_g" : key;
}

GeneratedKernel gen_cqtf_kernel(const FramePlan& plan, OutputKind kind, const Backend& dialect) {
  check_cqtf_plan(plan, static_cast<int>(kind));
  const Backend& d = dialect;
  const int h = plan.n_fft / 2;
  const int twn = staged_twiddles(plan);
  const int pb = plan.padded_bins();
  const std::string ptr = d.plain_ptr("cplx");
  const KernelDef def = cqtf_def(plan, kind, d);
  GeneratedKernel k;
  k.source = cat({emit_stft_preamble(plan, d),
                  "#define NB ",
                  std::to_string(h + 1),
                  "\n#define F ",
                  std::to_string(plan.fpb),
                  "\n#define TPF ",
                  std::to_string(plan.tpf),
                  "\n#define TWN ",
                  std::to_string(twn),
                  "\n",
                  shp_macro_spaced(kCqtfShift),
                  def.head(),
                  "  ",
                  ptr,
                  " sh_all = (",
                  ptr,
                  ")smem;\n  ",
                  ptr,
                  " spec_all = sh_all + TWN + (long)F * ",
                  std::to_string(pb),
                  ";\n",
                  cqtf_body(plan, kind, d),
                  "}\n"});
  k.key = cqtf_kernel_key(plan, kind);
  LaunchContract& c = k.launch;
  c.entry = def.name();
  c.block = static_cast<unsigned>(plan.fpb * plan.tpf);
  c.rows_per_block = 1;
  c.blocks_per_row =
      plan.n_frames > 0 ? static_cast<std::uint32_t>((plan.n_frames + plan.fpb - 1) / plan.fpb) : 0;
  c.shared_bytes = static_cast<std::uint32_t>(
      (twn + static_cast<std::int64_t>(plan.fpb) * (pb + h + 1)) * complex_elem_bytes(plan.prec));
  for (const KernelParam& p : def.params()) c.params.push_back(p.name);
  return k;
}

}  // namespace wispen::codegen
