/*
 * Generates a kernel that collapses rows of x into one row, each thread looping over all rows for
 * its own position j. Real and complex rows take separate branches for the accumulator, while
 * index, bounds test and contract are common to both.
 */
#include "codegen/kernel_def.h"
#include "codegen/kernels/conv_kernels.h"
#include "codegen/prelude.h"

namespace wispen::codegen {

GeneratedKernel gen_convrowsum_kernel(Precision prec, Precision io_prec, bool is_complex,
                                      const Backend& backend) {
  const Backend& d = backend;
  const Precision io = is_complex ? prec : io_prec;  // complex rows are never half
  const std::string t = d.scalar_type(prec);
  std::string src =
      precision_include(d, io, prec) + (is_complex ? complex_prelude(d, prec) : codegen_prelude(d));
  KernelDef def("wispen_convrowsum", d);
  // Real input is read in the compute precision; io_prec applies to the output y alone.
  def.add_input(is_complex ? "cplx" : t, "x");
  def.add_output(is_complex ? "cplx" : d.scalar_type(io), "y");
  def.add_scalar("I64", "rows");
  def.add_scalar("I64", "len");
  src += def.head();
  KernelBody b(prec, d);
  // Block 2, thread 5 handles j = 517; threads of the last block beyond len return at once.
  b.line("I64 j = (I64)$ * 256 + $;", d.block_index_x(), d.thread_index());
  b.line("if (j >= len) return;");
  // Rows are added in increasing order, so the sum does not depend on timing.
  if (!is_complex) {
    b.line("$ acc = ($)0;", t, t);
    b.line("for (I64 r = 0; r < rows; ++r) acc += x[r * len + j];");
    // Conversion to storage happens once, after the loop, so a half output does not round the
    // partial sums.
    b.line("y[j] = $;", d.store_convert(io, "acc"));
  } else {
    b.line("$ ar = ($)0, ai = ($)0;", t, t, t);
    b.line("for (I64 r = 0; r < rows; ++r) {");
    b.line("  cplx v = x[r * len + j];");
    b.line("  ar += v.x; ai += v.y;");
    b.line("}");
    b.line("y[j] = cmk(ar, ai);");
  }
  GeneratedKernel k;
  k.source = src + b.str() + "}\n";
  k.key = convrowsum_key(prec, io_prec, is_complex);
  k.launch = conv_contract("wispen_convrowsum", {"x", "y", "rows", "len"});
  return k;
}

}  // namespace wispen::codegen
