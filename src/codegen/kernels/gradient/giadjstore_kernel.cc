// `wispen_giadjstore` of the staged iSTFT gradient: the edge rule of the inverse real FFT on the
// forward transform of each gradient row: bin 0 (and bin n/2 for even n) keeps its real part
// only, every other bin is doubled.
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

GeneratedKernel gen_giadjstore_kernel(int n, int tpf, Precision prec, const Backend& dialect) {
  check_compute_precision(prec, "wispen_giadjstore");
  const int nb = n / 2 + 1;
  const std::string t = dialect.scalar_type(prec);
  KernelDef def("wispen_giadjstore", dialect);
  def.max_threads = static_cast<unsigned>(tpf);
  def.add_input("cplx", "spec");
  def.add_output("cplx", "gZ");
  def.add_scalar("I64", "row0");

  KernelBody body(prec, dialect);
  row_prologue(body, "k", nb, true, false);
  body.line("cplx c = spec[row * $ + k];", nb);
  if (n % 2 == 0) {
    body.line("int edge = (k == 0) || (k == $);", n / 2);
  } else {
    body.emit("int edge = (k == 0);");
  }
  body.line("gZ[row * $ + k] = edge ? cmk(c.x, ($)0) : cmk(($)2 * c.x, ($)2 * c.y);", nb, t, t, t);

  GeneratedKernel k;
  k.source = cat({dialect.precision_include(prec), complex_prelude(dialect, prec),
                  define_line("TPF", tpf), def.head(), body.str(), "}\n"});
  k.launch = row_contract(def, tpf, nb);
  k.key = shape_key("ciastore_", {n, tpf, mode_code(prec)});
  return k;
}

}  // namespace wispen::codegen
