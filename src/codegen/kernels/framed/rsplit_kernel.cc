/*
 * Builds the kernel that splits a half-length complex FFT into the n/2 + 1 bins of a real row.
 * Each thread reads Z[k] and its mirror, forms even and odd parts, rotates the odd part and hands
 * the real and imaginary expressions to output_kind_store, which writes the bin in the requested
 * kind. A thread writes only its own bin, so no barrier is needed.
 */
#include "codegen/kernels/framed/rsplit_kernel.h"

#include "codegen/kernel_body.h"
#include "codegen/kernel_def.h"
#include "codegen/kernels/framed/stft_stores.h"
#include "codegen/line_templates.h"
#include "codegen/output_kind.h"
#include "codegen/prelude.h"
#include "codegen/text_cat.h"

namespace wispen::codegen {

GeneratedKernel gen_rsplit_kernel(int n, int tpf, Precision prec, const Backend& dialect,
                                  OutputKind kind, Precision out_prec, double eps) {
  const int half = n / 2;
  const std::string t = dialect.scalar_type(prec);
  // Complex output stores a pair per bin, the other kinds a single real value, so the element type
  // of `out` depends on both kind and precision.
  const std::string oe =
      kind == OutputKind::kComplex ? dialect.vector2_type(out_prec) : dialect.scalar_type(out_prec);
  KernelDef def("wispen_rsplit", dialect);
  def.max_threads = static_cast<unsigned>(tpf);
  def.add_input("cplx", "z");
  def.add_output(oe, "out");
  def.add_input("cplx", "tw");
  def.add_scalar("int", "nrows");
  KernelBody body(prec, dialect);
  if (prec == Precision::kDouble) body.tables.push_back({n, "tw"});
  // An output row has one bin more than the input has values, so k also takes the value n/2, and
  // the two reads below have to handle it.
  row_prologue(body, "k", half, false, true);
  body.line("const DEV cplx* zb = z + row * $;", half);
  body.line("DEV $* ob = out + row * $;", oe, half + 1);
  // The half-length transform repeats after n/2 values, so k = n/2 reads Z[0] instead of running
  // past the row.
  body.line("cplx zk = zb[k < $ ? k : 0];", half);
  // The mirror index is taken modulo n/2: with n/2 = 8, k = 3 reads Z[5], while k = 0 and k = 8
  // both read Z[0].
  body.line("cplx zn = zb[k == 0 ? 0 : $ - (k < $ ? k : $)];", half, half, half);
  body.line("$ er = ($)0.5 * (zk.x + zn.x), ei = ($)0.5 * (zk.y - zn.y);", t, t, t);
  body.line("$ or_ = ($)0.5 * (zk.x - zn.x), oi = ($)0.5 * (zk.y + zn.y);", t, t, t);
  // The twiddle separates the two end bins, which read the same Z[0] = a + bi: the factor 1 at k =
  // 0 gives a + b, and -1 at k = n/2 gives a - b.
  const std::string w = body.twiddle("k", n, false, false).name;
  body.line("$ tr = $.x * or_ - $.y * oi;", t, w, w);
  body.line("$ ti = $.x * oi + $.y * or_;", t, w, w);
  body.emit(output_kind_store(dialect, kind, out_prec, t, "ob[k]", "er + ti", "ei - tr"));
  GeneratedKernel k;
  k.source = cat({precision_include(dialect, out_prec, prec), complex_prelude(dialect, prec),
                  "#define TPF ", std::to_string(tpf), "\n",
                  kind == OutputKind::kDb ? cat({"#define EPS ", eps_text(eps), "\n"}) : "",
                  def.head(), body.str(), "}\n"});
  k.launch.entry = "wispen_rsplit";
  k.launch.block = static_cast<unsigned>(tpf);
  // Bins 0..n/2 of a row along x, the rows along y.
  k.launch.blocks_per_row = static_cast<std::uint32_t>((half + tpf) / tpf);
  for (const KernelParam& p : def.params()) k.launch.params.push_back(p.name);
  return k;
}

}  // namespace wispen::codegen
