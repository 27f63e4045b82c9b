/*
 * Generates a kernel that copies strided spectrogram bins into contiguous rows, converting half
 * input to the compute precision on the way. Each thread splits its row into batch item and frame,
 * forms the source base from the strides and moves one bin.
 */
#include "codegen/kernels/framed/zgather_kernel.h"

#include "codegen/kernel_body.h"
#include "codegen/kernel_def.h"
#include "codegen/line_templates.h"
#include "codegen/prelude.h"
#include "codegen/text_cat.h"

namespace wispen::codegen {

GeneratedKernel gen_zgather_kernel(int n, int tpf, Precision prec, const Backend& dialect, int io) {
  const int bins = n / 2 + 1;
  const Precision io_prec = io != 0 ? prec : Precision::kHalf;
  const std::string t = dialect.scalar_type(prec);
  // Input already in the compute precision uses `cplx` and needs no cast; otherwise each component
  // is cast before `cmk` joins them.
  const std::string ce = io_prec == prec ? std::string("cplx") : dialect.vector2_type(io_prec);
  const std::string cv = io_prec == prec ? std::string() : cat({"(", t, ")"});
  KernelDef def("wispen_zgather", dialect);
  def.max_threads = static_cast<unsigned>(tpf);
  def.add_input(ce, "Z");
  def.add_output("cplx", "z");
  def.add_scalar("int", "NF");
  def.add_scalar("I64", "sb");
  def.add_scalar("I64", "sk");
  def.add_scalar("I64", "st");
  def.add_scalar("I64", "row0");
  KernelBody body(prec, dialect);
  row_prologue(body, "k", bins, true, false);
  emit_row_split_nf(body, "bb", "tt");
  // Strides count complex elements. For n = 15 and NF = 10 in (batch, bins, frames) order, sb =
  // 80, sk = 10 and st = 1, so bb = 1, k = 3, tt = 2 reads element 112 and writes z[12 * 8 + 3] =
  // z[99].
  body.line("const DEV $* xb = Z + bb * sb + tt * st;", ce);
  body.line("DEV cplx* zb = z + row * $;", bins);
  body.line("$ v = xb[(I64)k * sk]; zb[k] = cmk($v.x, $v.y);", ce, cv, cv);
  GeneratedKernel k;
  k.source = cat({precision_include(dialect, io_prec, prec), complex_prelude(dialect, prec),
                  "#define TPF ", std::to_string(tpf), "\n", def.head(), body.str(), "}\n"});
  k.launch.entry = "wispen_zgather";
  k.launch.block = static_cast<unsigned>(tpf);
  k.launch.blocks_per_row = static_cast<std::uint32_t>((bins + tpf - 1) / tpf);
  for (const KernelParam& p : def.params()) k.launch.params.push_back(p.name);
  return k;
}

}  // namespace wispen::codegen
