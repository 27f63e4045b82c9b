/*
 * Writes the opening variables of a kernel body that handles one row per block, and the logarithm
 * text in the requested precision.
 */
#include <string>

#include "codegen/kernels/features/db_kernels.h"
#include "codegen/kernels/framed/feature_epilogue.h"

namespace wispen::codegen {

void emit_db_row_prologue(KernelBody& body, Precision prec) {
  const Backend& d = body.dialect();
  const std::string t = d.scalar_type(prec);
  body.line("int tid = $;", d.thread_index());
  body.line("I64 base = (I64)$ * n;", d.block_index_x());
  body.line("$ inv10 = ($)0.43429448190325176;", t, t);
  // Each literal is finite in its own type; 1e308 would overflow a float.
  body.line("$ pk = -$;", t, prec == Precision::kDouble ? "(double)1e308" : "3.0e38f");
}

std::string db_log_expr(Precision prec, const Backend& backend, const std::string& x) {
  return emit_log_expr(prec == Precision::kDouble, backend, x);
}

}  // namespace wispen::codegen
