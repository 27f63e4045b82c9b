// `wispen_giadjgather` of the staged iSTFT gradient: the padded-domain gradient cut into frame
// rows of n real values, each windowed and scaled by 1/n (the inverse real FFT's normalisation),
// for the forward real FFT the driver runs over the rows.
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

GeneratedKernel gen_giadjgather_kernel(int n, int tpf, Precision prec, const Backend& dialect) {
  check_compute_precision(prec, "wispen_giadjgather");
  const std::string t = dialect.scalar_type(prec);
  KernelDef def("wispen_giadjgather", dialect);
  def.max_threads = static_cast<unsigned>(tpf);
  def.add_input(t, "gpad");
  def.add_output(t, "frames");
  def.add_input(t, "win");
  def.add_scalar("int", "NF");
  def.add_scalar("int", "HOPv");
  def.add_scalar("I64", "out_len");
  def.add_scalar("I64", "row0");

  KernelBody body(prec, dialect);
  row_prologue(body, "j", n, true, false);
  emit_row_split_nf(body, "batch", "frame");
  body.line("$ v = gpad[batch * out_len + frame * (I64)HOPv + j] * win[j] * ($)$;", t, t, 1.0 / n);
  body.line("frames[row * $ + j] = v;", n);

  GeneratedKernel k;
  k.source = cat({dialect.precision_include(prec), codegen_prelude(dialect),
                  define_line("TPF", tpf), def.head(), body.str(), "}\n"});
  k.launch = row_contract(def, tpf, n);
  k.key = shape_key("ciagather_", {n, tpf, mode_code(prec)});
  return k;
}

}  // namespace wispen::codegen
