// `istft_adjoint`: the half-spectrum gradient of the inverse STFT, one block per (frame, batch
// item). The inverse windows and overlap-adds w·z_t with z_t the inverse real FFT of Z_t (1/n
// normalised, the imaginary parts of the edge bins unused); its transpose takes frame t of the
// padded gradient g times w/n, transforms it forward in shared memory and keeps twice every
// inner bin and the real part of bin 0 (and of bin n/2 for even n).
#include <string>

#include "codegen/kernel_body.h"
#include "codegen/kernel_def.h"
#include "codegen/kernels/framed/frame_scaffold.h"
#include "codegen/kernels/gradient/gradient_kernel_parts.h"
#include "codegen/kernels/gradient/gradient_kernels.h"
#include "codegen/kernels/rader_tables.h"
#include "codegen/kernels/radix_stages.h"
#include "codegen/line_templates.h"
#include "codegen/prelude.h"
#include "codegen/text_cat.h"

namespace wispen::codegen {

using namespace gradient_detail;  // NOLINT: the family's shared parts

GeneratedKernel gen_istft_adjoint_kernel(const FramePlan& plan, const Backend& dialect) {
  check_compute_precision(plan.prec, "istft_adjoint");
  check_frame_threads(plan.n_fft, "istft_adjoint");
  const int n = plan.n_fft;
  const int nb = n / 2 + 1;
  const int tpf = gradient_frame_threads(n);
  const RadixList radices = frame_radices(n);
  const std::string t = dialect.scalar_type(plan.prec);
  KernelDef def("istft_adjoint", dialect);
  def.max_threads = static_cast<unsigned>(tpf);
  def.add_input(t, "g");
  def.add_output("cplx", "gZ");
  def.add_input(t, "win");
  def.add_input("cplx", "twg");
  def.add_scalar("int", "NF");
  def.add_scalar("I64", "out_len");
  def.set_shared("cplx", "sh_all");

  KernelBody body(plan.prec, dialect);
  register_fft_twiddle_tables(body, plan.prec, 2 * n, "twg", radices);
  emit_frame_thread_indices(body);
  body.emit("TG cplx* bufA = sh_all;");
  body.emit("I64 ib = (I64)batch*out_len + (I64)frame*HOP;");
  body.for_loop("j", "tid", std::to_string(n), "TPF", [&](const std::string& j) {
    body.line(tmpl::kScaledGradientLoad, j, j, window_factor(body, plan, j), t, 1.0 / n, t);
  });
  body.barrier();
  const std::string r = emit_fft_stages_inplace(body, "bufA", n, radices, tpf, false);
  body.emit("I64 ob = ((I64)batch*NF + frame) * NB;");
  body.for_loop("k", "tid", std::to_string(nb), "TPF", [&](const std::string& k) {
    body.line("cplx c = $[SHP($)];", r, k);
    if (n % 2 == 0) {
      body.line("int edge = ($ == 0) || ($ == NB-1);", k, k);
    } else {
      body.line("int edge = ($ == 0);", k);
    }
    body.line("gZ[ob + $] = edge ? cmk(c.x, ($)0) : cmk(($)2*c.x, ($)2*c.y);", k, t, t, t);
  });

  GeneratedKernel k;
  k.source = cat({dialect.precision_include(plan.prec), complex_prelude(dialect, plan.prec),
                  define_line("NB", nb), define_line("TPF", tpf), define_line("HOP", plan.hop),
                  "#define SHP(i) (i)\n", def.head(), body.str(), "}\n"});
  k.launch = frame_contract(
      def, tpf, static_cast<std::uint32_t>(work_area_elems(n) * complex_elem_bytes(plan.prec)));
  k.key =
      shape_key("adj_istft_", {n, plan.hop, mode_code(plan.prec), window_key(plan.window_mode)});
  return k;
}

}  // namespace wispen::codegen
