/*
 * Builds the text, cache key and launch contract of a kernel that multiplies every scratch row by
 * the same filter spectrum. The prologue gives each thread one element of one row, so the product
 * can overwrite its own input without a barrier.
 */
#include "codegen/kernels/bluestein_mul_kernel.h"

#include <string>

#include "codegen/kernel_def.h"
#include "codegen/kernels/bluestein_staged_common.h"
#include "codegen/prelude.h"
#include "common/checks.h"

namespace wispen::codegen {

GeneratedKernel gen_bluestein_mul_kernel(int M, Precision prec, const Backend& backend) {
  check_invariant(M >= 1, "staged bluestein: empty convolution");
  check_invariant(prec != Precision::kHalf, "staged bluestein: half has no arithmetic here");
  const Backend& d = backend;
  std::string src = d.precision_include(prec) + complex_prelude(d, prec);
  KernelDef def("wispen_bgmul", d);
  def.add_input("cplx", "filt");
  def.add_output("cplx", "z");
  src += def.head();

  KernelBody b(prec, d);
  emit_staged_prologue(b, M);
  // M is the pitch of z only; filt has no row term. With M = 1000, element 5 of row 2 is z[2005]
  // and takes filt[5].
  b.line("z[row * $ + i] = cmul(z[row * $ + i], filt[i]);", M, M);

  GeneratedKernel k;
  k.source = src + b.str() + "}\n";
  k.key = shape_key("cgbmul_", {M, mode_code(prec)});
  k.launch = staged_contract("wispen_bgmul", M, {"filt", "z"});
  return k;
}

}  // namespace wispen::codegen
