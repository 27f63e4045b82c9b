// `wispen_gadjpack` of the staged STFT gradient: every (batch, frame) row of the complex bin
// gradient, read through any strides, conjugated and zero-padded to n points for the forward
// FFT the driver runs over the rows.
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

GeneratedKernel gen_gadjpack_kernel(int n, int tpf, Precision prec, const Backend& dialect) {
  check_compute_precision(prec, "wispen_gadjpack");
  KernelDef def("wispen_gadjpack", dialect);
  def.max_threads = static_cast<unsigned>(tpf);
  def.add_input("cplx", "gX");
  def.add_output("cplx", "z");
  def.add_scalar("int", "NF");
  for (const char* name : {"sb", "sk", "st", "row0"}) def.add_scalar("I64", name);

  KernelBody body(prec, dialect);
  row_prologue(body, "k", n, true, false);
  emit_row_split_nf(body, "bb", "tt");
  body.emit("cplx v = cmk(0, 0);");
  body.line("if (k < $) { cplx g = gX[bb * sb + (I64)k * sk + tt * st]; v = cmk(g.x, -g.y); }",
            n / 2 + 1);
  body.line("z[row * $ + k] = v;", n);

  GeneratedKernel k;
  k.source = cat({dialect.precision_include(prec), complex_prelude(dialect, prec),
                  define_line("TPF", tpf), def.head(), body.str(), "}\n"});
  k.launch = row_contract(def, tpf, n);
  k.key = shape_key("cgadjpack_", {n, tpf, mode_code(prec)});
  return k;
}

}  // namespace wispen::codegen
