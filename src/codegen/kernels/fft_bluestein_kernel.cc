/*
 * Writes the text and launch contract of a kernel that computes an n-point FFT through a length-M
 * convolution. Each input value is multiplied by the chirp while the convolution loads it, the
 * convolution runs in the row's part of shbuf, and the first n results are multiplied by the chirp
 * again, scaled and stored.
 */
#include "codegen/kernels/fft_bluestein_kernel.h"

#include <string>

#include "codegen/kernel_body.h"
#include "codegen/kernels/bluestein_conv_common.h"
#include "codegen/kernels/rader_tables.h"
#include "codegen/output_kind.h"
#include "codegen/prelude.h"

namespace wispen::codegen {

GeneratedKernel gen_fft_bluestein_conv_kernel(int n, int M, const RadixList& radices,
                                              Precision prec, int tpf, const Backend& backend,
                                              int R) {
  const BluesteinShape s = bluestein_shape(n, M, radices, prec, tpf, R, false);
  const Backend& d = backend;
  const std::string T = d.scalar_type(prec);

  std::string src = d.precision_include(prec) + complex_prelude(d, prec);
  src += "typedef cplx iot;\n";
  src += format_template("#define TPF $\n", tpf);
  src += shp_macro_shift(s.shift());
  src += d.kernel_qualifier() + d.launch_bounds(tpf * R, 0) + " wispen_fft(" +
         d.const_restrict_ptr("iot") + " x, " + d.restrict_ptr("iot") + " out, " +
         d.pointer_param(true, "cplx", "tw") + ", " + d.pointer_param(true, "cplx", "bch") + ", " +
         d.pointer_param(true, "cplx", "filt") + ", " + d.scalar_param(T, "scale") + ", " +
         d.scalar_param("int", "nrows") + ") {\n";
  src += "  " + d.shared_array_decl("cplx", "shbuf") + "\n";

  KernelBody b(prec, d);
  register_fft_twiddle_tables(b, prec, M, "tw", radices);
  emit_bluestein_prologue(b, s);
  // With nrows = 5 and R = 4, the second block holds batches 4 to 7; batches 5 to 7 read row 4
  // again, so no load passes the end of x.
  b.emit("I64 brow = batch < nrows - 1 ? batch : nrows - 1;");
  // Each group of TPF threads works in its own slice of shbuf, s.stride() elements after the
  // previous one.
  b.line("TG cplx* bufA = shbuf + ($ / TPF) * $;", d.thread_index(), s.stride());
  b.line("const DEV iot* xb = x + brow * $;", n);
  emit_bluestein_convolution(b, s, [&](const std::string& i) {
    b.line("iot v = xb[$]; zz = cmul(cmk(($)v.x, ($)v.y), bch[$]);", i, T, T, i);
  });
  // Surplus rows leave only here, after the convolution, because a barrier inside it has to be
  // reached by the whole block.
  b.emit("if (batch >= nrows) return;");
  b.for_loop("k", "tid", std::to_string(n), "TPF", [&](const std::string& k) {
    b.line("cplx r = cmul(bufA[SHP($)], bch[$]);", k, k);
    b.emit(output_kind_store(d, OutputKind::kComplex, prec, T,
                             format_template("out[batch * $ + $]", n, k), "r.x * scale",
                             "r.y * scale"));
  });

  GeneratedKernel k;
  k.source = src + b.str() + "}\n";
  k.key = shape_key("cblue_", {n, M, mode_code(prec), tpf, R}, radices);
  k.launch = bluestein_contract(s, "wispen_fft");
  return k;
}

}  // namespace wispen::codegen
