/*
 * Holds what the forward and adjoint spectral generators share, so that both build their keys,
 * first reduction and math calls the same way.
 */
#include <string>

#include "codegen/kernels/features/spectral_kernels.h"
#include "codegen/kernels/framed/feature_epilogue.h"

namespace wispen::codegen {

std::string spectral_key(int stat, Precision prec, Precision io_prec) {
  return shape_key("spectral_",
                   {stat, static_cast<long long>(prec), static_cast<long long>(io_prec)});
}

std::string spectral_adj_key(int stat, Precision prec) {
  return shape_key("spectral_adj_", {stat, static_cast<long long>(prec)});
}

void emit_pair_block_reduce(KernelBody& body) {
  body.line("red0[tid] = a0; red1[tid] = a1;");
  body.barrier();
  body.line("for (int s = 128; s > 0; s >>= 1) {");
  body.line("  if (tid < s) { red0[tid] += red0[tid + s]; red1[tid] += red1[tid + s]; }");
  // The barrier stands outside the if because all 256 threads must reach it. Steps 128, 64, ... 1
  // fold the upper half onto the lower until slot 0 holds the total.
  body.line("  $", body.dialect().barrier());
  body.line("}");
}

std::string spectral_math(const KernelBody& body, const char* fn, const std::string& x,
                          const std::string& y) {
  const bool dbl = body.precision() == Precision::kDouble;
  const Backend& d = body.dialect();
  const std::string name = fn;
  if (name == "log") return emit_log_expr(dbl, d, x);
  if (name == "exp") return emit_exp_expr(dbl, d, x);
  if (name == "sqrt") return emit_sqrt_expr(dbl, d, x);
  // Any other name falls through to pow, the one case that reads y.
  return emit_pow_expr(dbl, d, x, y);
}

}  // namespace wispen::codegen
