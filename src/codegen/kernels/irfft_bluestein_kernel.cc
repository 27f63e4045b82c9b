/*
 * Generates the source, launch contract and cache key of a kernel that turns half spectra into
 * real rows by chirp convolution. A callback rebuilds one point of the full spectrum from the
 * stored bins and multiplies it by the chirp, the shared emitter convolves in shared memory, and a
 * last loop applies the chirp again, scales and stores. One or two rows go through each
 * convolution, and each slot of a block works in its own stretch of `shbuf`.
 */
#include "codegen/kernels/irfft_bluestein_kernel.h"

#include <string>

#include "codegen/kernel_body.h"
#include "codegen/kernel_def.h"
#include "codegen/kernels/bluestein_conv_common.h"
#include "codegen/kernels/rader_tables.h"
#include "codegen/kernels/real_smem_common.h"
#include "codegen/prelude.h"

namespace wispen::codegen {

GeneratedKernel gen_irfft_bluestein_kernel(int n, int M, const RadixList& radices, Precision prec,
                                           int tpf, const Backend& backend, int R, bool pair) {
  const BluesteinShape s = bluestein_shape(n, M, radices, prec, tpf, R, pair);
  const Backend& d = backend;
  const std::string T = d.scalar_type(prec);
  const int NB = n / 2 + 1;
  // Points up to H are read directly, a point i above it is the conjugate of bin n - i. For n = 5,
  // points 3 and 4 mirror bins 2 and 1; for n = 6, points 4 and 5 mirror bins 2 and 1.
  const int H = n / 2;
  // Bins taken as real: 0, and n/2 when n is even (the Nyquist bin).
  const std::string real_bin = n % 2 == 0 ? format_template("i == 0 || i == $", H) : "i == 0";

  std::string src = d.precision_include(prec) + complex_prelude(d, prec);
  src += format_template("#define TPF $\n", tpf);
  src += shp_macro_shift(s.shift());
  KernelDef def("wispen_irfft", d);
  def.max_threads = static_cast<unsigned>(tpf * R);
  def.add_input("cplx", "x");
  def.add_output(T, "out");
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
  b.line("TG cplx* bufA = shbuf + ($ / TPF) * $;", d.thread_index(), s.stride());
  if (pair) {
    emit_two_row_indices(b);
    b.line("const DEV cplx* xa = x + r0c * $;", NB);
    b.line("const DEV cplx* xc = x + r1c * $;", NB);
    emit_bluestein_convolution(b, s, [&](const std::string& i) {
      b.emit("cplx af, bf;");
      b.line(
          "if ($ <= $) { af = xa[$]; bf = xc[$]; } else { cplx ca = xa[$ - $]; cplx cb = xc[$ - "
          "$]; af = cmk(ca.x, -ca.y); bf = cmk(cb.x, -cb.y); }",
          i, H, i, i, n, i, n, i);
      // The condition spells the index as a literal i, so the convolution must pass a loop
      // variable of that name. Without the zeroing, an imaginary part in a real bin of one row
      // would leak into the other row's samples.
      b.line("if ($) { af.y = ($)0; bf.y = ($)0; }", real_bin, T, T);
      b.emit("cplx cc = cmk(af.x - bf.y, af.y + bf.x);");
      b.line("zz = cmul(cc, bch[$]);", i);
    });
    b.emit("if (row0 >= nrows) return;");
    b.for_loop("k", "tid", std::to_string(n), "TPF", [&](const std::string& k) {
      b.line("cplx r = cmul(bufA[SHP($)], bch[$]);", k, k);
      b.line("out[row0 * $ + $] = $;", n, k, d.store_convert(prec, "r.x * scale"));
      // An odd nrows leaves the last pair with one row, so the second store has its own test.
      b.line("if (row1 < nrows) out[row1 * $ + $] = $;", n, k,
             d.store_convert(prec, "r.y * scale"));
    });
  } else {
    // A slot past the last row still runs the convolution with its block, on a valid row: with
    // nrows = 5, batch 7 reads row 4 and returns before storing.
    b.emit("I64 brow = batch < nrows - 1 ? batch : nrows - 1;");
    b.line("const DEV cplx* xb = x + brow * $;", NB);
    emit_bluestein_convolution(b, s, [&](const std::string& i) {
      b.emit("cplx xi;");
      b.line("if ($ <= $) xi = xb[$]; else { cplx c = xb[$ - $]; xi = cmk(c.x, -c.y); }", i, H, i,
             n, i);
      b.line("if ($) xi.y = ($)0;", real_bin, T);
      b.line("zz = cmul(xi, bch[$]);", i);
    });
    b.emit("if (batch >= nrows) return;");
    b.for_loop("k", "tid", std::to_string(n), "TPF", [&](const std::string& k) {
      b.line("cplx r = cmul(bufA[SHP($)], bch[$]);", k, k);
      b.line("out[batch * $ + $] = $;", n, k, d.store_convert(prec, "r.x * scale"));
    });
  }

  GeneratedKernel k;
  k.source = src + b.str() + "}\n";
  // The forward and inverse real kernels share the prefix; the direction part keeps their keys
  // apart.
  k.key = shape_key("crblue_", {n, M, mode_code(prec), tpf, R, pair ? 1 : 0, 1}, radices);
  k.launch = bluestein_contract(s, "wispen_irfft");
  return k;
}

}  // namespace wispen::codegen
