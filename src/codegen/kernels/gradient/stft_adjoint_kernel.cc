// `stft_adjoint`: the gradient of the complex STFT with respect to the padded signal, one block
// per (frame, batch item). The frame's bin gradient is loaded conjugated and zero-padded to n
// points, a forward n-point FFT in shared memory gives conj(Σ_k G[k] e^{+2πijk/n}), and its real
// part times the window is the frame's contribution to the padded-signal gradient.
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

namespace wispen::codegen {

using namespace gradient_detail;  // NOLINT: the family's shared parts

GeneratedKernel gen_stft_adjoint_kernel(const FramePlan& plan, const Backend& dialect) {
  check_compute_precision(plan.prec, "stft_adjoint");
  check_frame_threads(plan.n_fft, "stft_adjoint");
  const int n = plan.n_fft;
  const int tpf = gradient_frame_threads(n);
  const RadixList radices = frame_radices(n);
  const std::string t = dialect.scalar_type(plan.prec);
  KernelDef def("stft_adjoint", dialect);
  def.max_threads = static_cast<unsigned>(tpf);
  def.add_input("cplx", "gX");
  def.add_output(t, "graw");
  def.add_input(t, "win");
  def.add_input("cplx", "twg");
  def.add_scalar("int", "NF");
  for (const char* name : {"out_len", "sb", "sk", "st"}) def.add_scalar("I64", name);
  def.set_shared("cplx", "sh_all");

  KernelBody body(plan.prec, dialect);
  register_fft_twiddle_tables(body, plan.prec, 2 * n, "twg", radices);
  emit_frame_thread_indices(body);
  body.emit("TG cplx* bufA = sh_all;");
  body.emit("const DEV cplx* gb = gX + (I64)batch*sb + (I64)frame*st;");
  body.for_loop("k", "tid", std::to_string(n), "TPF", [&](const std::string& k) {
    body.line("cplx gk = ($ < NB) ? gb[(I64)$*sk] : cmk(($)0,($)0);", k, k, t, t);
    body.line("bufA[SHP($)] = cmk(gk.x, -gk.y);", k);
  });
  body.barrier();
  const std::string r = emit_fft_stages_inplace(body, "bufA", n, radices, tpf, false);
  emit_frame_output_offset(body, plan, r, "k");

  GeneratedKernel k;
  k.source =
      cat({dialect.precision_include(plan.prec), complex_prelude(dialect, plan.prec),
           define_line("NB", n / 2 + 1), define_line("TPF", tpf), define_line("HOP", plan.hop),
           "#define SHP(i) (i)\n", def.head(), body.str(), "}\n"});
  k.launch = frame_contract(
      def, tpf, static_cast<std::uint32_t>(work_area_elems(n) * complex_elem_bytes(plan.prec)));
  k.key = shape_key("adj_stft_", {n, plan.hop, mode_code(plan.prec), plan.deterministic ? 1 : 0,
                                  window_key(plan.window_mode)});
  return k;
}

}  // namespace wispen::codegen
