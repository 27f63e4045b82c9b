// `mel_adjoint`: the gradient of a mel spectrogram with respect to the padded signal, one block
// per (frame, batch item). The frame's spectrum X is recomputed into `Xs`; a first pass turns the
// band gradients into `coef` (through 10·log10(mel + EPS) for dB output, the mel value summed
// again from X over the band's sparse row), a second gives every bin the weighted sum of its (at
// most two) bands' coefficients times the spectrum derivative (X/|X| for magnitude bins, 2X for
// power bins) and finishes as `stft_adjoint` does.
#include <string>

#include "codegen/kernel_body.h"
#include "codegen/kernel_def.h"
#include "codegen/kernels/framed/frame_scaffold.h"
#include "codegen/kernels/framed/gradient_frame_emitters.h"
#include "codegen/kernels/gradient/gradient_kernel_parts.h"
#include "codegen/kernels/gradient/gradient_kernels.h"
#include "codegen/kernels/rader_tables.h"
#include "codegen/kernels/radix_stages.h"
#include "codegen/output_kind.h"
#include "codegen/prelude.h"
#include "codegen/text_cat.h"

namespace wispen::codegen {

using namespace gradient_detail;  // NOLINT: the family's shared parts

GeneratedKernel gen_mel_adjoint_kernel(const FramePlan& plan, const Backend& dialect) {
  check_compute_precision(plan.prec, "mel_adjoint");
  check_frame_threads(plan.n_fft, "mel_adjoint");
  const int n = plan.n_fft;
  const int nb = n / 2 + 1;
  const int tpf = gradient_frame_threads(n);
  const bool db = plan.output_kind == 3;
  const bool magnitude = plan.power == 1;
  const RadixList radices = frame_radices(n);
  const std::string t = dialect.scalar_type(plan.prec);
  KernelDef def("mel_adjoint", dialect);
  def.max_threads = static_cast<unsigned>(tpf);
  def.add_input(t, "gM");
  def.add_input(t, "y");
  def.add_output(t, "graw");
  def.add_input(t, "win");
  def.add_input("int", "fb_lo");
  def.add_input("int", "fb_off");
  def.add_input(t, "fb_w");
  def.add_input("int", "bin_b0");
  def.add_input("int", "bin_b1");
  def.add_input(t, "bin_w0");
  def.add_input(t, "bin_w1");
  def.add_input("cplx", "twg");
  def.add_scalar("int", "NF");
  def.add_scalar("int", "SIG_LEN");
  for (const char* name : {"out_len", "sb", "sk", "st"}) def.add_scalar("I64", name);
  def.set_shared("cplx", "sh_all");
  // The shared views: the FFT work area, the spectrum after it, the band coefficients after
  // the spectrum.
  const std::string cp = dialect.plain_ptr("cplx");
  const std::string tp = dialect.plain_ptr(t);
  const std::string views =
      cat({"  ", cp, " bufA = sh_all;\n", "  ", cp, " Xs = sh_all + ",
           std::to_string(work_area_elems(n)), ";\n", "  ", tp, " coef = (", tp, ")(Xs + NB);\n"});

  KernelBody body(plan.prec, dialect);
  register_fft_twiddle_tables(body, plan.prec, 2 * n, "twg", radices);
  emit_frame_thread_indices(body);
  body.line("const DEV $* yb = y + (I64)batch * SIG_LEN;", t);
  emit_frame_fft_block(body, plan, radices, tpf);
  body.line("const DEV $* gb = gM + (I64)batch*sb + (I64)frame*st;", t);
  body.for_loop("m", "tid", "NMELS", "TPF", [&](const std::string& m) {
    body.line("$ g = gb[(I64)$*sk];", t, m);
    if (!db) {
      body.line("coef[$] = g;", m);
      return;
    }
    body.line("int off = fb_off[$], len = fb_off[$+1] - off, lo = fb_lo[$];", m, m, m);
    body.line("$ acc = ($)0;", t, t);
    body.line("for (int i = 0; i < len; ++i) { cplx X = Xs[lo+i]; acc += fb_w[off+i] * $; }",
              spectrum_value(body, plan.power, "X"));
    body.line("coef[$] = ($)$ * g / (acc + ($)EPS);", m, t, kDbFactor, t);
  });
  body.barrier();
  body.for_loop("k", "tid", std::to_string(n), "TPF", [&](const std::string& k) {
    body.append("  if (k < NB) {\n");
    body.line("cplx X = Xs[$];", k);
    body.line("int b0 = bin_b0[$], b1 = bin_b1[$];", k, k);
    body.line("$ gp = ($)0;", t, t);
    body.line("if (b0 >= 0) gp += bin_w0[$] * coef[b0];", k);
    body.line("if (b1 >= 0) gp += bin_w1[$] * coef[b1];", k);
    body.mag_power_grad(magnitude ? OutputKind::kMagnitude : OutputKind::kPower, "X", "gp");
    body.line("bufA[SHP($)] = cmk(c*X.x, -(c*X.y));", k);
    body.append("  }\n");
    body.line("if ($ >= NB) bufA[SHP($)] = cmk(($)0,($)0);", k, k, t, t);
  });
  body.barrier();
  const std::string r = emit_fft_stages_inplace(body, "bufA", n, radices, tpf, false);
  emit_frame_output_offset(body, plan, r, "j");

  const std::string eps = exact_eps_text(plan.eps);
  GeneratedKernel k;
  k.source =
      cat({dialect.precision_include(plan.prec), complex_prelude(dialect, plan.prec),
           emit_reflect_macros(plan.pad), define_line("NB", nb), define_line("NMELS", plan.n_mels),
           define_line("TPF", tpf), define_line("HOP", plan.hop), define_line("EPS", eps),
           "#define SHP(i) (i)\n", def.head(), views, body.str(), "}\n"});
  k.launch = frame_contract(
      def, tpf,
      static_cast<std::uint32_t>((work_area_elems(n) + nb) * complex_elem_bytes(plan.prec) +
                                 plan.n_mels * real_elem_bytes(plan.prec)));
  k.key = shape_key("adj_mel_", {n, plan.hop, plan.pad, plan.n_mels, mode_code(plan.prec),
                                 plan.deterministic ? 1 : 0, window_key(plan.window_mode),
                                 db ? 1 : 0, magnitude ? 1 : 0}) +
          "_" + eps;
  return k;
}

}  // namespace wispen::codegen
