// wispen_cgalpha and wispen_cgbeta: the per-row step length and direction factor.
#include <string>

#include "codegen/kernel_def.h"
#include "codegen/kernels/cqt/cg_kernels.h"
#include "codegen/kernels/cqt/cqt_kernel_parts.h"
#include "codegen/prelude.h"

namespace wispen::codegen {

// Each thread handles one row and writes its coefficient at i and the constant 1 at nb + i, so
// both pair arrays need 2·nb values. With nb = 3, rs[0] = 6 and pap[0] = 2, ab_y gets 3 at index 0
// and 1 at index 3, and ab_r gets -3 and 1. A NaN in pap fails the comparison and also yields 0.
GeneratedKernel gen_cgalpha_kernel(Precision prec, const Backend& dialect) {
  cqt_detail::check_cqt_precision(prec, "wispen_cgalpha");
  const Backend& d = dialect;
  const std::string s = d.scalar_type(prec);
  KernelDef def("wispen_cgalpha", d);
  def.add_input(s, "rs");
  def.add_input(s, "pap");
  def.add_output(s, "ab_y");
  def.add_output(s, "ab_r");
  def.add_scalar("int", "nb");
  KernelBody b(prec, d);
  b.line("int i = (int)$ * 256 + $;", d.block_index_x(), d.thread_index());
  b.line("if (i < nb) {");
  b.line("  $ pd = pap[i];", s);
  // No curvature left along p (converged, or broken down): the row takes no step rather than
  // one of rs·1e30.
  b.line("  $ al = pd > ($)1e-30 ? rs[i] / pd : ($)0;", s, s, s);
  b.line("  ab_y[i] = al; ab_y[nb + i] = ($)1;", s);
  b.line("  ab_r[i] = -al; ab_r[nb + i] = ($)1;", s);
  b.line("}");
  GeneratedKernel k;
  k.source = d.precision_include(prec) + codegen_prelude(d) + def.head() + b.str() + "}\n";
  k.key = shape_key("cg_alpha_", {mode_code(prec)});
  k.launch = cqt_detail::cqt_contract("wispen_cgalpha", {"rs", "pap", "ab_y", "ab_r", "nb"});
  return k;
}

// Reads the old residual norm and replaces it in the same launch, which leaves rs ready for the
// next wispen_cgalpha. A second launch on the same rs_new would find rs already replaced and give
// a factor of 1 instead of the real ratio.
GeneratedKernel gen_cgbeta_kernel(Precision prec, const Backend& dialect) {
  cqt_detail::check_cqt_precision(prec, "wispen_cgbeta");
  const Backend& d = dialect;
  const std::string s = d.scalar_type(prec);
  KernelDef def("wispen_cgbeta", d);
  def.add_input(s, "rs_new");
  def.add_output(s, "rs");
  def.add_output(s, "ab_p");
  def.add_scalar("int", "nb");
  KernelBody b(prec, d);
  b.line("int i = (int)$ * 256 + $;", d.block_index_x(), d.thread_index());
  b.line("if (i < nb) {");
  // The old value must be saved before rs[i] is overwritten below: old = 4 and rs_new = 1 give
  // 0.25.
  b.line("  $ old = rs[i];", s);
  b.line("  ab_p[i] = ($)1;", s);
  // A row whose residual already vanished keeps its direction factor at 0.
  b.line("  ab_p[nb + i] = old > ($)1e-30 ? rs_new[i] / old : ($)0;", s, s);
  b.line("  rs[i] = rs_new[i];");
  b.line("}");
  GeneratedKernel k;
  k.source = d.precision_include(prec) + codegen_prelude(d) + def.head() + b.str() + "}\n";
  k.key = shape_key("cg_beta_", {mode_code(prec)});
  k.launch = cqt_detail::cqt_contract("wispen_cgbeta", {"rs_new", "rs", "ab_p", "nb"});
  return k;
}

}  // namespace wispen::codegen
