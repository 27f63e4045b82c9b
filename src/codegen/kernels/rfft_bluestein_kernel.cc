/*
 * Assembles the kernel text in the order the compiler needs it: precision prelude and macros, the
 * parameter head, then the body. In the body each thread chirps its input points, joins the
 * shared-memory convolution, and chirps the result again while storing bins. Pair mode and single
 * mode differ in the loader handed to the convolution and in the store loop after it. Row slots
 * without a row still compute on a clamped one and drop out only before storing.
 */
#include "codegen/kernels/rfft_bluestein_kernel.h"

#include <string>

#include "codegen/kernel_body.h"
#include "codegen/kernel_def.h"
#include "codegen/kernels/bluestein_conv_common.h"
#include "codegen/kernels/rader_tables.h"
#include "codegen/kernels/real_smem_common.h"
#include "codegen/prelude.h"

namespace wispen::codegen {

GeneratedKernel gen_rfft_bluestein_kernel(int n, int M, const RadixList& radices, Precision prec,
                                          int tpf, const Backend& backend, int R, bool pair) {
  const BluesteinShape s = bluestein_shape(n, M, radices, prec, tpf, R, pair);
  const Backend& d = backend;
  const std::string T = d.scalar_type(prec);
  const int NB = n / 2 + 1;

  std::string src = d.precision_include(prec) + complex_prelude(d, prec);
  src += format_template("#define TPF $\n", tpf);
  src += shp_macro_shift(s.shift());
  KernelDef def("wispen_rfft", d);
  def.max_threads = static_cast<unsigned>(tpf * R);
  def.add_input(T, "x");
  def.add_output("cplx", "out");
  def.add_input("cplx", "tw");
  def.add_input("cplx", "bch");
  def.add_input("cplx", "filt");
  def.add_scalar(T, "scale");
  def.add_scalar("int", "nrows");
  def.set_shared("cplx", "shbuf");
  src += def.head();

  KernelBody b(prec, d);
  register_fft_twiddle_tables(b, prec, M, "tw", radices);
  emit_bluestein_prologue(b, s);
  // Thread index / TPF is the row slot within the block, so each slot works in its own stretch of
  // the shared buffer.
  b.line("TG cplx* bufA = shbuf + ($ / TPF) * $;", d.thread_index(), s.stride());
  if (pair) {
    emit_two_row_indices(b);
    b.line("const DEV $* xa = x + r0c * $;", T, n);
    b.line("const DEV $* xc = x + r1c * $;", T, n);
    // The loader receives the index text and must leave the chirped point in `zz`. The second row
    // travels as the imaginary part.
    emit_bluestein_convolution(b, s, [&](const std::string& i) {
      b.line("zz = cmul(cmk(($)xa[$], ($)xc[$]), bch[$]);", T, i, T, i, i);
    });
    // Comes after the convolution because leaving earlier would take threads away from work that
    // the slot's threads do together.
    b.emit("if (row0 >= nrows) return;");
    // Starting at tid and stepping by TPF deals the n/2 + 1 bins out among the slot's threads,
    // without overlap.
    b.for_loop("k", "tid", std::to_string(NB), "TPF", [&](const std::string& k) {
      b.line("cplx Zk = cmul(bufA[SHP($)], bch[$]);", k, k);
      // Bin 0 mirrors to itself, since n - 0 would lie one past the spectrum. For n = 7, bins 0,
      // 1, 2, 3 pair with 0, 6, 5, 4, so the mirror needs its own chirp factor, bch[nk].
      b.line("int nk = ($ == 0) ? 0 : $ - $;", k, n, k);
      b.emit("cplx Znk = cmul(bufA[SHP(nk)], bch[nk]);");
      // Leaving out the scale, Zk = -3 + 5i and Znk = 5 + i give 1 + 2i for the first row here and
      // 3 + 4i for the second row below.
      b.line("$ x0r = ($)0.5 * (Zk.x + Znk.x) * scale, x0i = ($)0.5 * (Zk.y - Znk.y) * scale;", T,
             T, T);
      b.line("$ x1r = ($)0.5 * (Zk.y + Znk.y) * scale, x1i = ($)(-0.5) * (Zk.x - Znk.x) * scale;",
             T, T, T);
      b.line("out[row0 * $ + $] = $;", NB, k, d.complex_value(prec, "x0r", "x0i"));
      b.line("if (row1 < nrows) out[row1 * $ + $] = $;", NB, k,
             d.complex_value(prec, "x1r", "x1i"));
    });
  } else {
    // A slot past the end loads the last row instead: with nrows = 5, batch 6 reads row 4. Its
    // result is discarded by the return below.
    b.emit("I64 brow = batch < nrows - 1 ? batch : nrows - 1;");
    b.line("const DEV $* xb = x + brow * $;", T, n);
    emit_bluestein_convolution(b, s, [&](const std::string& i) {
      b.line("zz = cmul(cmk(($)xb[$], ($)0), bch[$]);", T, i, T, i);
    });
    b.emit("if (batch >= nrows) return;");
    // One real row needs no separation, so bins 0 to n/2 are stored directly and the redundant
    // upper half is left out.
    b.for_loop("k", "tid", std::to_string(NB), "TPF", [&](const std::string& k) {
      b.line("cplx r = cmul(bufA[SHP($)], bch[$]);", k, k);
      b.line("out[batch * $ + $] = $;", NB, k, d.complex_value(prec, "r.x * scale", "r.y * scale"));
    });
  }

  GeneratedKernel k;
  k.source = src + b.str() + "}\n";
  // The forward and inverse real kernels share the prefix; the direction part keeps their keys
  // apart.
  k.key = shape_key("crblue_", {n, M, mode_code(prec), tpf, R, pair ? 1 : 0, 0}, radices);
  k.launch = bluestein_contract(s, "wispen_rfft");
  return k;
}

}  // namespace wispen::codegen
