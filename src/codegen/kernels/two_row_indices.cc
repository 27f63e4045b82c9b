/*
 * Writes the pair's index lines from `batch` and `nrows`, which the body must already have in
 * scope; with nrows = 5, batch 2 gives rows 4 and 5, and both load row 4.
 */
#include "codegen/kernels/two_row_indices.h"

namespace wispen::codegen {

void emit_two_row_indices(KernelBody& body) {
  body.line("I64 row0 = 2 * batch; I64 row1 = row0 + 1;");
  body.line("I64 r0c = row0 < nrows - 1 ? row0 : nrows - 1;");
  body.line("I64 r1c = row1 < nrows - 1 ? row1 : nrows - 1;");
}

}  // namespace wispen::codegen
