/*
 * Builds the kernel that prepares Hermitian bins for a half-length complex inverse FFT. Each
 * thread reads bin k and its mirror n/2 - k, forms their even and odd parts, rotates the odd part
 * by the conjugate twiddle and stores one complex value. Nothing is shared between threads, so the
 * kernel needs no barrier, but `z` must not overlap `x`, since other threads may still be reading
 * the mirror bins.
 */
#include "codegen/kernels/framed/rpack_kernel.h"

#include "codegen/kernel_body.h"
#include "codegen/kernel_def.h"
#include "codegen/line_templates.h"
#include "codegen/prelude.h"
#include "codegen/text_cat.h"

namespace wispen::codegen {

GeneratedKernel gen_rpack_kernel(int n, int tpf, Precision prec, const Backend& dialect, int io) {
  const int half = n / 2;
  const Precision io_prec = io != 0 ? prec : Precision::kHalf;
  const std::string t = dialect.scalar_type(prec);
  const std::string ce = io_prec == prec ? std::string("cplx") : dialect.vector2_type(io_prec);
  const std::string cv = cat({"(", t, ")"});
  KernelDef def("wispen_rpack", dialect);
  def.max_threads = static_cast<unsigned>(tpf);
  def.add_input(ce, "x");
  def.add_output("cplx", "z");
  def.add_input("cplx", "tw");
  def.add_scalar("int", "nrows");
  KernelBody body(prec, dialect);
  // The table is registered before body.twiddle is called, so that the double kernel can take its
  // factors from `tw`. Other precisions register none.
  if (prec == Precision::kDouble) body.tables.push_back({n, "tw"});
  row_prologue(body, "k", half, false, false);
  // Input and output rows differ in length: n/2 + 1 bins are read for n/2 values written, so the
  // two row offsets are not interchangeable.
  body.line("const DEV $* xb = x + row * $;", ce, half + 1);
  body.line("DEV cplx* zb = z + row * $;", half);
  // At k = 0 the two bins are 0 and n/2, whose imaginary parts a real row cannot have: they are
  // dropped, as every other inverse route drops them.
  body.line("cplx xk; { $ v = xb[k]; xk = cmk($v.x, k == 0 ? $0 : $v.y); }", ce, cv, cv, cv);
  body.line("cplx xn; { $ v = xb[$ - k]; xn = cmk($v.x, k == 0 ? $0 : $v.y); }", ce, half, cv, cv,
            cv);
  body.line("$ er = ($)0.5 * (xk.x + xn.x), ei = ($)0.5 * (xk.y - xn.y);", t, t, t);
  body.line("$ or_ = ($)0.5 * (xk.x - xn.x), oi = ($)0.5 * (xk.y + xn.y);", t, t, t);
  const std::string w = body.twiddle("k", n, false, true).name;
  body.line("$ tr = $.x * or_ - $.y * oi;", t, w, w);
  body.line("$ ti = $.x * oi + $.y * or_;", t, w, w);
  // This adds i times the rotated odd part to the even part. For n = 2 and samples 1 and 2 the
  // bins are 3 and -1, so er = 1, or_ = 2 and the factor is 1, which gives 1 + 2i: the sample pair
  // itself.
  body.emit("zb[k] = cmk(er - ti, ei + tr);");
  GeneratedKernel k;
  k.source = cat({precision_include(dialect, io_prec, prec), complex_prelude(dialect, prec),
                  "#define TPF ", std::to_string(tpf), "\n", def.head(), body.str(), "}\n"});
  k.launch.entry = "wispen_rpack";
  k.launch.block = static_cast<unsigned>(tpf);
  // Bins 0..n/2-1 of a row along x, the rows along y.
  k.launch.blocks_per_row = static_cast<std::uint32_t>((half + tpf - 1) / tpf);
  for (const KernelParam& p : def.params()) k.launch.params.push_back(p.name);
  return k;
}

}  // namespace wispen::codegen
