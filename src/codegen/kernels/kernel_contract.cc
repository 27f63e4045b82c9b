#include "codegen/kernels/kernel_contract.h"

#include "common/checks.h"

namespace wispen::codegen {

std::uint32_t LaunchContract::grid_x(std::int64_t nrows) const {
  check_invariant(nrows >= 1, "kernel launch: a batch needs at least one row");
  check_invariant(rows_per_block >= 1, "kernel launch: no rows per block");
  return static_cast<std::uint32_t>((nrows + rows_per_block - 1) / rows_per_block);
}

}  // namespace wispen::codegen
