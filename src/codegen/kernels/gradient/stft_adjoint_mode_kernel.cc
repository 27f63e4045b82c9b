// `stft_adjoint_mode`: the gradient of a magnitude, power or dB spectrogram with respect to the
// padded signal, one block per (frame, batch item). The frame's spectrum X is recomputed from the
// signal (reflect-padded, windowed, n-point FFT) into `Xs`; the real incoming gradient g becomes
// the complex bin gradient c·X by the output kind's chain rule, and the path of `stft_adjoint`
// (conjugated, zero above NB, forward FFT, real part times the window) finishes the frame.
#include <stdexcept>
#include <string>

#include "codegen/kernel_body.h"
#include "codegen/kernel_def.h"
#include "codegen/kernels/framed/frame_scaffold.h"
#include "codegen/kernels/framed/gradient_frame_emitters.h"
#include "codegen/kernels/gradient/gradient_kernel_parts.h"
#include "codegen/kernels/gradient/gradient_kernels.h"
#include "codegen/kernels/rader_tables.h"
#include "codegen/kernels/radix_stages.h"
#include "codegen/prelude.h"
#include "codegen/text_cat.h"
#include "common/checks.h"

namespace wispen::codegen {

using namespace gradient_detail;  // NOLINT: the family's shared parts

GeneratedKernel gen_stft_adjoint_mode_kernel(const FramePlan& plan, const Backend& dialect) {
  check_compute_precision(plan.prec, "stft_adjoint_mode");
  check_frame_threads(plan.n_fft, "stft_adjoint_mode");
  // A complex (or unknown) output has no real chain rule: the dB form would be written silently.
  check_arg<std::invalid_argument>(plan.output_kind >= 1 && plan.output_kind <= 3,
                                   "stft_adjoint_mode: output kind must be magnitude, power or db");
  const OutputKind kind = output_kind_from_code(plan.output_kind);
  const int n = plan.n_fft;
  const int tpf = gradient_frame_threads(n);
  const RadixList radices = frame_radices(n);
  const std::string t = dialect.scalar_type(plan.prec);
  KernelDef def("stft_adjoint_mode", dialect);
  def.max_threads = static_cast<unsigned>(tpf);
  def.add_input(t, "gS");
  def.add_input(t, "y");
  def.add_output(t, "graw");
  def.add_input(t, "win");
  def.add_input("cplx", "twg");
  def.add_scalar("int", "NF");
  def.add_scalar("int", "SIG_LEN");
  for (const char* name : {"out_len", "sb", "sk", "st"}) def.add_scalar("I64", name);
  def.set_shared("cplx", "sh_all");

  KernelBody body(plan.prec, dialect);
  register_fft_twiddle_tables(body, plan.prec, 2 * n, "twg", radices);
  emit_frame_thread_indices(body);
  body.emit("TG cplx* bufA = sh_all;");
  body.line("TG cplx* Xs = sh_all + $;", work_area_elems(n));
  body.line("const DEV $* yb = y + (I64)batch * SIG_LEN;", t);
  emit_frame_fft_block(body, plan, radices, tpf);
  body.line("const DEV $* gb = gS + (I64)batch*sb + (I64)frame*st;", t);
  body.for_loop("k", "tid", std::to_string(n), "TPF", [&](const std::string& k) {
    body.append("  if (k < NB) {\n");
    body.line("cplx X = Xs[$];", k);
    body.line("$ g = gb[(I64)$*sk];", t, k);
    // The power factor needs no |X|²: its line would be an unused variable.
    if (kind == OutputKind::kPower) {
      body.mag_power_grad(kind, "X", "g");
    } else {
      body.output_kind_grad(kind, "X", "g", cat({"(", t, ")EPS"}));
    }
    body.line("bufA[SHP($)] = cmk(c*X.x, -(c*X.y));", k);
    body.append("  }\n");
    body.line("if ($ >= NB) bufA[SHP($)] = cmk(($)0,($)0);", k, k, t, t);
  });
  body.barrier();
  const std::string r = emit_fft_stages_inplace(body, "bufA", n, radices, tpf, false);
  emit_frame_output_offset(body, plan, r, "j");

  const int nb = n / 2 + 1;
  const std::string eps = exact_eps_text(plan.eps);
  GeneratedKernel k;
  k.source = cat({dialect.precision_include(plan.prec), complex_prelude(dialect, plan.prec),
                  emit_reflect_macros(plan.pad), define_line("NB", nb), define_line("TPF", tpf),
                  define_line("HOP", plan.hop), define_line("EPS", eps), "#define SHP(i) (i)\n",
                  def.head(), body.str(), "}\n"});
  k.launch = frame_contract(
      def, tpf,
      static_cast<std::uint32_t>((work_area_elems(n) + nb) * complex_elem_bytes(plan.prec)));
  k.key = shape_key("adj_stft_mode_",
                    {n, plan.hop, plan.pad, mode_code(plan.prec), plan.deterministic ? 1 : 0,
                     window_key(plan.window_mode), plan.output_kind}) +
          "_" + eps;
  return k;
}

}  // namespace wispen::codegen
