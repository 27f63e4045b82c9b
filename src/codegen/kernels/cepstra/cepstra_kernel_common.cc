/*
 * Holds the small pieces that the cepstra generators build on: source fragments, sizes and the
 * common launch contract.
 */
#include <string>
#include <utility>
#include <vector>

#include "codegen/kernels/cepstra/cepstra_kernels.h"

namespace wispen::codegen {

std::uint32_t cepadj_blocks(std::int64_t nf, int n_in) {
  // nf is 64-bit, so the product is formed wide before it is narrowed. Ten frames of 40 bands are
  // 400 values, hence 2 blocks.
  return static_cast<std::uint32_t>((nf * n_in + 255) / 256);
}

namespace cepstra_detail {

std::string max_start(Precision prec) {
  // The double start value lies outside the float range, so float needs its own.
  return prec == Precision::kDouble ? "-1e300" : "-1e30f";
}

std::string nin_nout_macros(int n_in, int n_out) {
  return "#define NIN " + std::to_string(n_in) + "\n#define NOUT " + std::to_string(n_out) + "\n";
}

std::uint32_t compute_bytes(Precision prec) {
  return prec == Precision::kDouble ? 8u : 4u;
}

LaunchContract contract(const std::string& entry, std::vector<std::string> params, bool per_element,
                        std::uint32_t shared) {
  LaunchContract c;
  c.entry = entry;
  c.block = 256;
  // Element kernels count one row per thread, reductions one row per block.
  c.rows_per_block = per_element ? 256 : 1;
  c.shared_bytes = shared;
  c.params = std::move(params);
  return c;
}

}  // namespace cepstra_detail
}  // namespace wispen::codegen
