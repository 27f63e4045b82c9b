/*
 * Generates the opening step of the staged route, where each thread produces one of the M entries
 * of a scratch row. The text of the load depends on the kind, while the zero padding and the store
 * are common to all three. Storage values are cast to the compute type before the chirp product,
 * so half input is never multiplied as half.
 */
#include "codegen/kernels/bluestein_pre_kernel.h"

#include <string>

#include "codegen/kernel_def.h"
#include "codegen/kernels/bluestein_staged_common.h"
#include "codegen/line_templates.h"
#include "codegen/prelude.h"
#include "common/checks.h"

namespace wispen::codegen {

GeneratedKernel gen_bluestein_pre_kernel(int n, int M, Precision prec, int kind,
                                         const Backend& backend, Precision io_prec) {
  // The 2LL makes the bound 64-bit, so a large n cannot overflow it. A shorter M would let the
  // circular convolution wrap onto wanted outputs.
  check_invariant(n >= 1 && static_cast<long long>(M) >= 2LL * n - 1,
                  "staged bluestein: the convolution length must be at least 2n - 1");
  check_invariant(kind >= 0 && kind <= 2, "staged bluestein: kind is 0, 1 or 2");
  check_invariant(prec != Precision::kHalf, "staged bluestein: half has no arithmetic here");
  const Backend& d = backend;
  const Precision sp = io_prec == Precision::kHalf ? Precision::kHalf : prec;
  const std::string T = d.scalar_type(prec);
  const std::string cast = "(" + T + ")";
  const std::string cplx_in = sp == prec ? std::string("cplx") : d.vector2_type(sp);
  const std::string in_t = kind == 1 ? d.scalar_type(sp) : cplx_in;
  const int NB = n / 2 + 1;
  const int H = n / 2;

  std::string src = precision_include(d, sp, prec) + complex_prelude(d, prec);
  KernelDef def("wispen_bgpre", d);
  def.add_input(in_t, "x");
  def.add_output("cplx", "out");
  def.add_input("cplx", "bch");
  src += def.head();

  KernelBody b(prec, d);
  emit_staged_prologue(b, M);
  // The pitch of the input rows follows what is stored: n/2 + 1 bins for kind 2, n values
  // otherwise. For n = 8, row 3 starts at 15 or at 24.
  b.line("const DEV $* xb = x + row * $;", in_t, kind == 2 ? NB : n);
  // Entries from n to M - 1 keep this zero as their padding. The guard below also keeps them from
  // indexing the input row and the chirp past their n values.
  b.line("cplx zz = cmk(($)0, ($)0);", T, T);
  b.raw("  if (i < $) {\n", n);
  if (kind == 0) {
    b.line("$ v = xb[i]; zz = cmul(cmk($v.x, $v.y), bch[i]);", in_t, cast, cast);
  } else if (kind == 1) {
    b.line("zz = cmul(cmk(($)xb[i], ($)0), bch[i]);", T, T);
  } else {
    b.emit("cplx xi;");
    // Here i runs to n - 1 but the row stores bins up to n/2, so the upper ones follow from
    // symmetry: for n = 8, bin 5 is the conjugate of bin 3.
    b.line(tmpl::kHermitianLoad, H, in_t, cast, cast, in_t, n, cast, cast);
    // Bins 0 and n/2 (even n) of a real row's spectrum are real: their imaginary parts are
    // dropped so they never reach the samples.
    if (n % 2 == 0) {
      b.line("if (i == 0 || i == $) xi.y = ($)0;", H, T);
    } else {
      // For odd n the bin n/2 has a distinct mirror (3 and 4 for n = 7), so its imaginary part
      // carries data and must stay.
      b.line("if (i == 0) xi.y = ($)0;", T);
    }
    b.emit("zz = cmul(xi, bch[i]);");
  }
  b.raw("  }\n");
  b.line("out[row * $ + i] = zz;", M);

  GeneratedKernel k;
  k.source = src + b.str() + "}\n";
  k.key = shape_key("cgbpre_", {n, M, mode_code(prec), kind, mode_code(sp)});
  k.launch = staged_contract("wispen_bgpre", M, {"x", "out", "bch"});
  return k;
}

}  // namespace wispen::codegen
