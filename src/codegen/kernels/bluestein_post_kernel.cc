/*
 * Generates the closing step of the staged route: a chirp product, a real scale and a conversion
 * to the storage type, one output element per thread. The kind picks the output type and row
 * length, and the same K then bounds the prologue, spaces the output rows and sizes the launch
 * grid, so the three must change together.
 */
#include "codegen/kernels/bluestein_post_kernel.h"

#include <string>

#include "codegen/kernel_def.h"
#include "codegen/kernels/bluestein_staged_common.h"
#include "codegen/prelude.h"
#include "common/checks.h"

namespace wispen::codegen {

GeneratedKernel gen_bluestein_post_kernel(int n, int M, Precision prec, int kind,
                                          const Backend& backend, Precision io_prec) {
  check_invariant(n >= 1 && static_cast<long long>(M) >= 2LL * n - 1,
                  "staged bluestein: the convolution length must be at least 2n - 1");
  check_invariant(kind >= 0 && kind <= 2, "staged bluestein: kind is 0, 1 or 2");
  check_invariant(prec != Precision::kHalf, "staged bluestein: half has no arithmetic here");
  const Backend& d = backend;
  // An io_prec other than half falls back to prec, so the output is either half or the compute
  // type.
  const Precision sp = io_prec == Precision::kHalf ? Precision::kHalf : prec;
  const std::string T = d.scalar_type(prec);
  const std::string cplx_out = sp == prec ? std::string("cplx") : d.vector2_type(sp);
  const std::string out_t = kind == 2 ? d.scalar_type(sp) : cplx_out;
  const int K = kind == 1 ? n / 2 + 1 : n;

  std::string src = precision_include(d, sp, prec) + complex_prelude(d, prec);
  KernelDef def("wispen_bgpost", d);
  def.add_input("cplx", "z");
  def.add_output(out_t, "out");
  def.add_input("cplx", "bch");
  def.add_scalar(T, "scale");
  src += def.head();

  KernelBody b(prec, d);
  emit_staged_prologue(b, K);
  // Input rows lie M apart, output rows K apart. With n = 5, M = 16 and kind 0, element 2 of row 1
  // reads z[18] and writes out[7].
  b.line("cplx r = cmul(z[row * $ + i], bch[i]);", M);
  if (kind == 2) {
    b.line("out[row * $ + i] = $;", K, d.store_convert(sp, "r.x * scale"));
  } else {
    b.line("out[row * $ + i] = $;", K, d.complex_value(sp, "r.x * scale", "r.y * scale"));
  }

  GeneratedKernel k;
  k.source = src + b.str() + "}\n";
  k.key = shape_key("cgbpost_", {n, M, mode_code(prec), kind, mode_code(sp)});
  k.launch = staged_contract("wispen_bgpost", K, {"z", "out", "bch", "scale"});
  return k;
}

}  // namespace wispen::codegen
