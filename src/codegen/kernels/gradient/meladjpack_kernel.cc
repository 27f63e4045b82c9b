// `wispen_meladjpack` of the staged mel gradient: every bin's gradient from the transposed
// filter bank (the weighted coefficients of its at most two bands) times the spectrum derivative
// (X/|X| for power 1, else 2X), written as the rows conj(c·X) zero-padded to n points for the
// forward FFT.
#include <string>

#include "codegen/kernel_body.h"
#include "codegen/kernel_def.h"
#include "codegen/kernels/gradient/gradient_kernel_parts.h"
#include "codegen/kernels/gradient/gradient_kernels.h"
#include "codegen/line_templates.h"
#include "codegen/prelude.h"
#include "codegen/text_cat.h"

namespace wispen::codegen {

using namespace gradient_detail;  // NOLINT: the family's shared parts

GeneratedKernel gen_meladjpack_kernel(int n, int n_mels, int nb, int tpf, Precision prec,
                                      const Backend& dialect, int power) {
  check_compute_precision(prec, "wispen_meladjpack");
  const std::string t = dialect.scalar_type(prec);
  KernelDef def("wispen_meladjpack", dialect);
  def.max_threads = static_cast<unsigned>(tpf);
  def.add_input("cplx", "X");
  def.add_input(t, "coef");
  def.add_input("int", "bin_b0");
  def.add_input("int", "bin_b1");
  def.add_input(t, "bin_w0");
  def.add_input(t, "bin_w1");
  def.add_output("cplx", "bufA");
  def.add_scalar("I64", "row0");

  KernelBody body(prec, dialect);
  row_prologue(body, "k", n, true, false);
  body.line("cplx v = cmk(($)0, ($)0);", t, t);
  body.append("  if (k < NB) {\n");
  body.emit("cplx Xk = X[row*NB + k];");
  body.emit("int b0 = bin_b0[k], b1 = bin_b1[k];");
  body.line("$ gp = ($)0;", t, t);
  body.emit("if (b0 >= 0) gp += bin_w0[k] * coef[row*NMELS + b0];");
  body.emit("if (b1 >= 0) gp += bin_w1[k] * coef[row*NMELS + b1];");
  body.mag_power_grad(power == 1 ? OutputKind::kMagnitude : OutputKind::kPower, "Xk", "gp");
  body.emit("v = cmk(c*Xk.x, -(c*Xk.y));");
  body.append("  }\n");
  body.line("bufA[row*$ + k] = v;", n);

  GeneratedKernel k;
  k.source =
      cat({dialect.precision_include(prec), complex_prelude(dialect, prec), define_line("NB", nb),
           define_line("NMELS", n_mels), define_line("TPF", tpf), def.head(), body.str(), "}\n"});
  k.launch = row_contract(def, tpf, n);
  k.key = shape_key("cmapack_", {n, n_mels, nb, tpf, mode_code(prec), power == 1 ? 1 : 0});
  return k;
}

}  // namespace wispen::codegen
