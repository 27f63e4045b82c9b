// `wispen_meladjcoef` of the staged mel gradient: the gradient of every mel value of every
// (batch, frame) row, one thread per band: the incoming gradient itself, or for dB output
// (10/ln 10)·g/(mel + EPS) with the mel value summed again from the stored spectrum rows over
// the band's sparse filter-bank row (magnitudes for power 1, else powers).
#include <string>

#include "codegen/kernel_body.h"
#include "codegen/kernel_def.h"
#include "codegen/kernels/gradient/gradient_kernel_parts.h"
#include "codegen/kernels/gradient/gradient_kernels.h"
#include "codegen/line_templates.h"
#include "codegen/output_kind.h"
#include "codegen/prelude.h"
#include "codegen/text_cat.h"

namespace wispen::codegen {

using namespace gradient_detail;  // NOLINT: the family's shared parts

GeneratedKernel gen_meladjcoef_kernel(int n_mels, int nb, int tpf, Precision prec,
                                      const Backend& dialect, bool db, int power, double eps) {
  check_compute_precision(prec, "wispen_meladjcoef");
  const std::string t = dialect.scalar_type(prec);
  KernelDef def("wispen_meladjcoef", dialect);
  def.max_threads = static_cast<unsigned>(tpf);
  def.add_input(t, "gM");
  def.add_input("cplx", "X");
  def.add_input("int", "fb_lo");
  def.add_input("int", "fb_off");
  def.add_input(t, "fb_w");
  def.add_output(t, "coef");
  def.add_scalar("int", "NF");
  for (const char* name : {"sb", "sk", "st", "row0"}) def.add_scalar("I64", name);

  KernelBody body(prec, dialect);
  mel_row_prologue(body);
  emit_row_split_nf(body, "batch", "frame");
  body.line("$ g = gM[batch * sb + (I64)m * sk + frame * st];", t);
  if (!db) {
    body.emit("coef[row*NMELS + m] = g;");
  } else {
    body.emit("int off = fb_off[m], len = fb_off[m+1] - off, lo = fb_lo[m];");
    body.line("$ acc = ($)0;", t, t);
    body.line(
        "for (int i = 0; i < len; ++i) { cplx Xc = X[row*NB + lo+i]; acc += fb_w[off+i] * $; }",
        spectrum_value(body, power, "Xc"));
    body.line("coef[row*NMELS + m] = ($)$ * g / (acc + ($)EPS);", t, kDbFactor, t);
  }

  const std::string eps_text = exact_eps_text(eps);
  GeneratedKernel k;
  k.source = cat({dialect.precision_include(prec), complex_prelude(dialect, prec),
                  define_line("NMELS", n_mels), define_line("NB", nb), define_line("TPF", tpf),
                  define_line("EPS", eps_text), def.head(), body.str(), "}\n"});
  k.launch = row_contract(def, tpf, n_mels);
  // The power only enters the dB sum.
  k.key = shape_key("cmacoef_",
                    {n_mels, nb, tpf, mode_code(prec), db ? 1 : 0, db && power == 1 ? 1 : 0}) +
          "_" + eps_text;
  return k;
}

}  // namespace wispen::codegen
