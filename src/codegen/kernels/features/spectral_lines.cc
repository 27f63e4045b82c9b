#include <string>

#include "codegen/kernels/features/spectral_kernels.h"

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
  body.line("  $", body.dialect().barrier());
  body.line("}");
}

std::string spectral_math(const KernelBody& body, const char* fn, const std::string& x,
                          const std::string& y) {
  const std::string name = fn;
  if (body.precision() == Precision::kDouble) {
    return name + "(" + x + (y.empty() ? "" : ", " + y) + ")";
  }
  const Backend& d = body.dialect();
  if (name == "log") return d.log_f32(x);
  if (name == "exp") return d.exp_f32(x);
  if (name == "sqrt") return d.sqrt_f32(x);
  return d.pow_f32(x, y);
}

}  // namespace wispen::codegen
