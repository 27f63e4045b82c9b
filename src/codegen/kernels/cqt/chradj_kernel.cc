/*
 * Generates the kernel that carries a chroma gradient back to the bin magnitudes. Each thread
 * takes one frame, refolds its magnitudes to recover the peak the forward kernel divided by, then
 * hands every bin its class's gradient over that peak.
 */
#include <stdexcept>
#include <string>

#include "codegen/kernel_def.h"
#include "codegen/kernels/cqt/cqt_gradient_kernels.h"
#include "codegen/kernels/cqt/cqt_kernel_parts.h"
#include "codegen/kernels/cqt/cqt_kernels.h"
#include "codegen/prelude.h"
#include "common/checks.h"

namespace wispen::codegen {

GeneratedKernel gen_chradj_kernel(Precision prec, int n_chroma, const Backend& dialect) {
  cqt_detail::check_cqt_precision(prec, "wispen_chradj");
  check_arg<std::invalid_argument>(n_chroma >= 1, "wispen_chradj: n_chroma must be at least 1");
  const Backend& d = dialect;
  const std::string t = d.scalar_type(prec);
  KernelDef def("wispen_chradj", d);
  def.add_input(t, "mag");
  def.add_output(t, "gmag");
  def.add_input(t, "g");
  def.add_input("int", "cls");
  def.add_scalar("int", "n_bins");
  def.add_scalar("I64", "nf");
  KernelBody b(prec, d);
  elementwise_prologue(b, "t", "nf", "batch", "");
  // Using the forward kernel's own fold keeps the divisor identical, including its floor of 1e-30;
  // of what the fold declares, only peak is used afterwards.
  emit_chroma_fold(b, t);
  // The peak is held constant: no gradient flows through the choice or value of the maximum.
  b.line("for (int i = 0; i < n_bins; ++i)");
  // Bins that share a class receive the same value: a class gradient of 6 with peak 2 gives 3 to
  // each of them.
  b.line(
      "  gmag[((I64)batch * n_bins + i) * nf + t] = g[((I64)batch * NCHROMA + cls[i]) * nf + t] "
      "/ peak;");
  GeneratedKernel k;
  k.source = d.precision_include(prec) + codegen_prelude(d) + "#define NCHROMA " +
             std::to_string(n_chroma) + "\n" + def.head() + b.str() + "}\n";
  k.key = shape_key("chradj_", {mode_code(prec), n_chroma});
  k.launch = cqt_detail::cqt_contract("wispen_chradj", {"mag", "gmag", "g", "cls", "n_bins", "nf"});
  return k;
}

}  // namespace wispen::codegen
