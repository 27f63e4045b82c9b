/*
 * Generates a kernel that folds bins k and n/2 - k of a strided half spectrum into one complex
 * value, ready for a half-length inverse transform. Each thread loads the two bins, converts them
 * to the compute precision, splits them into the even-sample and odd-sample parts, and undoes the
 * twiddle on the odd part before joining both.
 */
#include "codegen/kernels/framed/zpack_kernel.h"

#include "codegen/kernel_body.h"
#include "codegen/kernel_def.h"
#include "codegen/kernels/rader_tables.h"
#include "codegen/line_templates.h"
#include "codegen/prelude.h"
#include "codegen/text_cat.h"

namespace wispen::codegen {

GeneratedKernel gen_zpack_kernel(int n, int tpf, Precision prec, const Backend& dialect, int io) {
  // Unlike a gather of all bins, the output row has n/2 elements; bin n/2 is consumed at k = 0 and
  // gets no slot of its own.
  const int half = n / 2;
  const Precision io_prec = io != 0 ? prec : Precision::kHalf;
  const std::string t = dialect.scalar_type(prec);
  const std::string ce = io_prec == prec ? std::string("cplx") : dialect.vector2_type(io_prec);
  const std::string cv = io_prec == prec ? std::string() : cat({"(", t, ")"});
  KernelDef def("wispen_zpack", dialect);
  def.max_threads = static_cast<unsigned>(tpf);
  def.add_input(ce, "Z");
  def.add_output("cplx", "z");
  def.add_input("cplx", "tw");
  def.add_scalar("int", "NF");
  def.add_scalar("I64", "sb");
  def.add_scalar("I64", "sk");
  def.add_scalar("I64", "st");
  def.add_scalar("I64", "row0");
  KernelBody body(prec, dialect);
  // The table is registered before the body is asked for a twiddle further down, so that request
  // can resolve to `tw`.
  register_fft_twiddle_tables(body, prec, n, "tw", {});
  row_prologue(body, "k", half, true, false);
  emit_row_split_nf(body, "bb", "tt");
  body.line("const DEV $* xb = Z + bb * sb + tt * st;", ce);
  body.line("DEV cplx* zb = z + row * $;", half);
  // At k = 0 the two bins are 0 and n/2, whose imaginary parts a real frame cannot have: they
  // are dropped, as the fused inverse kernel and the inverse real FFT drop them.
  body.line("cplx xk; { $ v = xb[(I64)k * sk]; xk = cmk($v.x, k == 0 ? ($)0 : $v.y); }", ce, cv, t,
            cv);
  body.line("cplx xn; { $ v = xb[(I64)($ - k) * sk]; xn = cmk($v.x, k == 0 ? ($)0 : $v.y); }", ce,
            half, cv, t, cv);
  // Half of xk + conj(xn), the spectrum of the even samples. The next line takes half of xk -
  // conj(xn), the odd samples' spectrum still multiplied by W. The name `or_` has its underscore
  // because `or` is an operator token in C++.
  body.line("$ er = ($)0.5 * (xk.x + xn.x), ei = ($)0.5 * (xk.y - xn.y);", t, t, t);
  body.line("$ or_ = ($)0.5 * (xk.x - xn.x), oi = ($)0.5 * (xk.y + xn.y);", t, t, t);
  // The conjugate twiddle, exp(+2*pi*i*k/n), cancels the W left in the odd part.
  const std::string w = body.twiddle("k", n, false, true).name;
  body.line("$ tr = $.x * or_ - $.y * oi;", t, w, w);
  body.line("$ ti = $.x * oi + $.y * or_;", t, w, w);
  // Stores E + i*O, where i*(tr + i*ti) = -ti + i*tr. For n = 2 and samples 3 and 1, the bins are
  // 4 and 2, so er = 3, tr = 1 and the stored value is 3 + 1i, the sample pair itself.
  body.emit("zb[k] = cmk(er - ti, ei + tr);");
  GeneratedKernel k;
  k.source = cat({precision_include(dialect, io_prec, prec), complex_prelude(dialect, prec),
                  "#define TPF ", std::to_string(tpf), "\n", def.head(), body.str(), "}\n"});
  k.launch.entry = "wispen_zpack";
  k.launch.block = static_cast<unsigned>(tpf);
  k.launch.blocks_per_row = static_cast<std::uint32_t>((half + tpf - 1) / tpf);
  for (const KernelParam& p : def.params()) k.launch.params.push_back(p.name);
  return k;
}

}  // namespace wispen::codegen
