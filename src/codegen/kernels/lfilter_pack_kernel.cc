/*
 * Generates the text of a one-thread kernel that prepares the coefficient block read by the filter
 * kernel. It builds the matrix that advances the filter state by one sample, squares it
 * repeatedly, and writes the numerator, the denominator and eight powers one after another into
 * cf. The layout must match the offsets the filter kernel computes from MT and PP.
 */
#include <string>

#include "codegen/kernel_def.h"
#include "codegen/kernels/lfilter_kernels.h"
#include "codegen/prelude.h"

namespace wispen::codegen {
namespace {

// M = M·M through tmp, the product summed in increasing z; `pad` indents the lines.
void emit_square(KernelBody& b, const std::string& t, const std::string& pad) {
  b.line("$for (int i = 0; i < PP; ++i) for (int j = 0; j < PP; ++j) {", pad);
  b.line("$  $ v = ($)0;", pad, t, t);
  // The product needs tmp because M is still being read while the entries are formed.
  b.line("$  for (int z = 0; z < PP; ++z) v += M[i * PP + z] * M[z * PP + j];", pad);
  b.line("$  tmp[i * PP + j] = v;", pad);
  b.line("$}", pad);
  b.line("$for (int i = 0; i < PP * PP; ++i) M[i] = tmp[i];", pad);
}

}  // namespace

std::string lfilter_pack_key(int p, int m1, Precision prec) {
  return shape_key("lfilter_pack_", {p, m1, mode_code(prec)});
}

GeneratedKernel gen_lfilter_pack_kernel(int p, int m1, Precision prec, const Backend& backend) {
  const Backend& d = backend;
  const std::string t = d.scalar_type(prec);
  std::string src = d.precision_include(prec) + codegen_prelude(d);
  src += "#define PP " + std::to_string(p) + "\n#define MT " + std::to_string(m1) + "\n";
  KernelDef def("wispen_lfilter_pack", d);
  def.add_input(t, "b");
  def.add_input(t, "a");
  def.add_output(t, "cf");
  src += def.head();
  KernelBody b(prec, d);
  b.line("if ($ != 0) return;", d.thread_index());
  b.line("$ M[PP * PP];", t);
  b.line("$ tmp[PP * PP];", t);
  b.line("for (int i = 0; i < PP * PP; ++i) M[i] = ($)0;", t);
  // Row 0 forms the new output from the old ones and the ones below the diagonal shift the rest
  // down: for PP = 2 the rows are (-a[0], -a[1]) and (1, 0).
  b.line("for (int j = 0; j < PP; ++j) M[j] = -a[j];");
  b.line("for (int i = 1; i < PP; ++i) M[i * PP + i - 1] = ($)1;", t);
  b.line("for (int s = 0; s < 4; ++s) {              // M = A^16");
  emit_square(b, t, "  ");
  b.line("}");
  b.line("for (int i = 0; i < MT; ++i) cf[i] = b[i];");
  b.line("for (int i = 0; i < PP; ++i) cf[MT + i] = a[i];");
  b.line("for (int l = 0; l < 8; ++l) {");
  // Level l holds A^(16 * 2^l), row by row. With MT = 3 and PP = 2, level 1 starts at 3 + 2 + 4 =
  // 9. The copy must precede the squaring, or level 0 would hold A^32.
  b.line("  for (int i = 0; i < PP * PP; ++i) cf[MT + PP + l * PP * PP + i] = M[i];");
  emit_square(b, t, "  ");
  b.line("}");
  GeneratedKernel k;
  k.source = src + b.str() + "}\n";
  k.key = lfilter_pack_key(p, m1, prec);
  k.launch.entry = "wispen_lfilter_pack";
  k.launch.block = 1;
  k.launch.params = {"b", "a", "cf"};
  return k;
}

}  // namespace wispen::codegen
