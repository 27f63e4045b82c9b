/*
 * Turns a batch's row count into a launch grid and joins shape numbers into cache keys;
 * blocks_per_row decides whether rows are counted along y or grouped into blocks along x.
 */
#include "codegen/kernels/kernel_contract.h"

#include "common/checks.h"

namespace wispen::codegen {

std::uint32_t LaunchContract::grid_x(std::int64_t nrows) const {
  check_invariant(nrows >= 1, "kernel launch: a batch needs at least one row");
  check_invariant(rows_per_block >= 1, "kernel launch: no rows per block");
  if (blocks_per_row != 0) return blocks_per_row;
  // Rounds up: 10 rows at 4 per block give 13 / 4 = 3 blocks, the last with two spare rows.
  return static_cast<std::uint32_t>((nrows + rows_per_block - 1) / rows_per_block);
}

std::uint32_t LaunchContract::grid_y(std::int64_t nrows) const {
  check_invariant(nrows >= 1, "kernel launch: a batch needs at least one row");
  return blocks_per_row != 0 ? static_cast<std::uint32_t>(nrows) : 1u;
}

std::string shape_key(std::string_view prefix, std::initializer_list<long long> parts,
                      const std::vector<int>& radices) {
  std::string key(prefix);
  bool first = true;
  for (const long long p : parts) {
    if (!first) key += '_';
    key += std::to_string(p);
    first = false;
  }
  if (!radices.empty()) {
    // Prefix "k_" with parts 8, 1 and radices 4, 2 gives k_8_1_4x2; without parts no underscore is
    // added before the radices.
    key += first ? "" : "_";
    for (std::size_t i = 0; i < radices.size(); ++i) {
      if (i > 0) key += 'x';
      key += std::to_string(radices[i]);
    }
  }
  return key;
}

}  // namespace wispen::codegen
