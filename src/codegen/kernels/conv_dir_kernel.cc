/*
 * Generates a direct time-domain convolution in which each thread computes one output sample of
 * one row. The window of L samples begins at sample start of the full convolution, so the same
 * text serves any crop of it.
 */
#include "codegen/kernel_def.h"
#include "codegen/kernels/conv_kernels.h"
#include "codegen/prelude.h"

namespace wispen::codegen {

GeneratedKernel gen_convdir_kernel(Precision prec, Precision io_prec, const Backend& backend) {
  const Backend& d = backend;
  const std::string t = d.scalar_type(prec);
  const std::string s = d.scalar_type(io_prec);
  std::string src = precision_include(d, io_prec, prec) + codegen_prelude(d);
  KernelDef def("wispen_convdir", d);
  def.add_input(s, "a");
  def.add_input(s, "b");
  def.add_output(s, "y");
  for (const char* name : {"n", "m", "L", "start"}) def.add_scalar("I64", name);
  def.add_scalar("int", "bshare");
  src += def.head();
  KernelBody b(prec, d);
  b.line("I64 i = (I64)$ * 256 + $;", d.block_index_x(), d.thread_index());
  b.line("if (i >= L) return;");
  b.line("I64 r = (I64)$;", d.block_index_y());
  // A nonzero bshare makes all rows read the first m taps of b; otherwise each row has its own.
  b.line("I64 abase = r * n, bbase = bshare ? (I64)0 : r * m;");
  b.line("I64 t = i + start;");
  // Sample t of the full convolution: the kernel taps j that meet a sample of the row; an
  // empty range (t outside the support) leaves 0.
  b.line("I64 jlo = t - (n - 1); if (jlo < 0) jlo = 0;");
  // With n = 5 and m = 3, t = 6 gives jlo = jhi = 2, the single product b[2] * a[4]. At t = 7 jlo
  // is 3 and the loop is empty, as it is for a negative t.
  b.line("I64 jhi = t < m - 1 ? t : m - 1;");
  b.line("$ acc = ($)0;", t, t);
  // Both factors are cast before the product, so half storage is multiplied and summed in the
  // compute precision.
  b.line("for (I64 j = jlo; j <= jhi; ++j) acc += ($)b[bbase + j] * ($)a[abase + t - j];", t, t);
  b.line("y[r * L + i] = $;", d.store_convert(io_prec, "acc"));
  GeneratedKernel k;
  k.source = src + b.str() + "}\n";
  k.key = convdir_key(prec, io_prec);
  k.launch = conv_contract("wispen_convdir", {"a", "b", "y", "n", "m", "L", "start", "bshare"});
  return k;
}

}  // namespace wispen::codegen
