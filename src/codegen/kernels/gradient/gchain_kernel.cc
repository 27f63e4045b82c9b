// `wispen_gchain` of the staged gradient of a magnitude, power or dB spectrogram: the output
// kind's chain rule applied to the incoming real gradient g and the stored forward spectrum rows
// X (c = g/|X|, 0 at |X| <= 1e-12; c = 2g; c = (20/ln 10)·g/(|X|² + EPS)), written as the rows
// conj(c·X) zero-padded to n points for the forward FFT.
#include <stdexcept>
#include <string>

#include "codegen/kernel_body.h"
#include "codegen/kernel_def.h"
#include "codegen/kernels/gradient/gradient_kernel_parts.h"
#include "codegen/kernels/gradient/gradient_kernels.h"
#include "codegen/line_templates.h"
#include "codegen/prelude.h"
#include "codegen/text_cat.h"
#include "common/checks.h"

namespace wispen::codegen {

using namespace gradient_detail;  // NOLINT: the family's shared parts

GeneratedKernel gen_gchain_kernel(int n, int tpf, Precision prec, const Backend& dialect,
                                  OutputKind kind, double eps) {
  check_compute_precision(prec, "wispen_gchain");
  // A complex output has no real chain rule: the dB form would be written silently.
  check_arg<std::invalid_argument>(
      kind == OutputKind::kMagnitude || kind == OutputKind::kPower || kind == OutputKind::kDb,
      "wispen_gchain: output kind must be magnitude, power or db");
  const int nb = n / 2 + 1;
  const std::string t = dialect.scalar_type(prec);
  const bool db = kind == OutputKind::kDb;
  KernelDef def("wispen_gchain", dialect);
  def.max_threads = static_cast<unsigned>(tpf);
  def.add_input(t, "gS");
  def.add_input("cplx", "X");
  def.add_output("cplx", "z");
  def.add_scalar("int", "NF");
  for (const char* name : {"sb", "sk", "st", "row0"}) def.add_scalar("I64", name);

  KernelBody body(prec, dialect);
  row_prologue(body, "k", n, true, false);
  emit_row_split_nf(body, "bb", "tt");
  body.emit("cplx v = cmk(0, 0);");
  body.raw("  if (k < $) {\n", nb);
  body.line("cplx Xk = X[row * $ + k];", nb);
  body.line("$ g = gS[bb * sb + (I64)k * sk + tt * st];", t);
  // The power factor needs no |X|²: its line would be an unused variable.
  if (kind == OutputKind::kPower) {
    body.mag_power_grad(kind, "Xk", "g");
  } else {
    body.output_kind_grad(kind, "Xk", "g", cat({"(", t, ")EPS"}));
  }
  body.emit("v = cmk(c * Xk.x, -(c * Xk.y));");
  body.append("  }\n");
  body.line("z[row * $ + k] = v;", n);

  const std::string eps_text = exact_eps_text(eps);
  GeneratedKernel k;
  k.source =
      cat({dialect.precision_include(prec), complex_prelude(dialect, prec), define_line("TPF", tpf),
           db ? define_line("EPS", eps_text) : std::string(), def.head(), body.str(), "}\n"});
  k.launch = row_contract(def, tpf, n);
  k.key = shape_key("cgchain_", {n, tpf, mode_code(prec), mode_code(kind)}) +
          (db ? "_" + eps_text : std::string());
  return k;
}

}  // namespace wispen::codegen
