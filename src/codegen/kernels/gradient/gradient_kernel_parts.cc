/*
 * Pieces shared by the gradient kernel generators, used at generation time and not inside a
 * kernel. The two checks reject a plan before any text is built. The text helpers then supply
 * expressions, macros and key fields, and one of the contract functions turns the finished
 * definition into launch dimensions.
 */
#include "codegen/kernels/gradient/gradient_kernel_parts.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "codegen/kernels/framed/window_expr.h"
#include "codegen/kernels/gradient/gradient_kernels.h"
#include "codegen/text_cat.h"
#include "common/checks.h"

namespace wispen::codegen {

int gradient_frame_threads(int n_fft) {
  return std::min(std::max(n_fft, 32), 256);
}

std::string exact_eps_text(double eps) {
  // The stream's default form (six digits) is what the kernels have always shown; more digits
  // only when six would change the value.
  char buf[40];
  // Stops at the first digit count that reads back equal: 1e-10 passes at six, while 0.1234567
  // prints as 0.123457 and needs a seventh. Seventeen digits restore any finite double.
  for (int digits = 6; digits <= 17; ++digits) {
    std::snprintf(buf, sizeof buf, "%.*g", digits, eps);
    if (std::strtod(buf, nullptr) == eps) break;
  }
  return buf;
}

namespace gradient_detail {

void check_compute_precision(Precision prec, std::string_view who) {
  check_arg<std::invalid_argument>(prec == Precision::kFloat || prec == Precision::kDouble,
                                   cat({who, ": gradient kernels compute in float or double"}));
}

void check_frame_threads(int n, std::string_view who) {
  const int p = largest_rader_prime(n);
  const int tpf = gradient_frame_threads(n);
  // The p == 0 test comes first because it guards the division. With p = 17, n = 8704 needs 512
  // threads against 256 and throws.
  check_arg<std::invalid_argument>(
      p == 0 || n / p <= tpf,
      cat({who, ": n_fft ", std::to_string(n), " needs ", std::to_string(p == 0 ? 0 : n / p),
           " threads for its Rader stage; a fused frame has ", std::to_string(tpf)}));
}

RadixList frame_radices(int n) {
  int leftover = 1;
  return factorize_fft_radices(n, false, leftover);
}

int work_area_elems(int n) {
  return n + rader_scratch_elems(n);
}

// Folding the other modes into 3 lets plans with the same window text share one key.
long long window_key(int window_mode) {
  return window_mode == 0 || window_mode == 1 || window_mode == 2 || window_mode == 4 ? window_mode
                                                                                      : 3;
}

// The text of x is pasted four times, so pass a plain variable name. The sum's own parentheses
// also serve as the call parentheses of sqrt.
std::string spectrum_value(const KernelBody& body, int power, std::string_view x) {
  const std::string sum = cat({"(", x, ".x*", x, ".x + ", x, ".y*", x, ".y)"});
  if (power != 1) return sum;
  if (body.precision() == Precision::kDouble) return cat({"sqrt", sum});
  return body.dialect().sqrt_f32(cat({"(float)", sum}));
}

std::string define_line(std::string_view name, std::string_view value) {
  return cat({"#define ", name, " ", value, "\n"});
}

std::string define_line(std::string_view name, long long value) {
  return define_line(name, std::to_string(value));
}

namespace {

LaunchContract contract_of(const KernelDef& def, int block) {
  LaunchContract c;
  c.entry = def.name();
  c.block = static_cast<unsigned>(block);
  for (const KernelParam& p : def.params()) c.params.push_back(p.name);
  return c;
}

}  // namespace

LaunchContract frame_contract(const KernelDef& def, int tpf, std::uint32_t shared_bytes) {
  LaunchContract c = contract_of(def, tpf);
  c.rows_per_block = 1;  // grid x = the frame count, grid y = batch items
  c.shared_bytes = shared_bytes;
  return c;
}

LaunchContract element_contract(const KernelDef& def) {
  LaunchContract c = contract_of(def, 256);
  c.rows_per_block = 256;  // grid x = ceil(elements of an item / 256), grid y = batch items
  return c;
}

LaunchContract row_contract(const KernelDef& def, int tpf, int count) {
  LaunchContract c = contract_of(def, tpf);
  // Rounds up so a partial last block still runs: 1025 bins at 256 threads give 1280 / 256 = 5
  // blocks, where plain division would lose bin 1024.
  c.blocks_per_row = static_cast<std::uint32_t>((count + tpf - 1) / tpf);
  return c;
}

}  // namespace gradient_detail
}  // namespace wispen::codegen
