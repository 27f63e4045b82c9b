// The launch grid the constant-Q drivers size for their element-wise kernels.
#pragma once

#include <cstdint>

#include "codegen/kernels/kernel_contract.h"

namespace wispen::test {

// The contract with the grid the drivers size: blocks of 256 along x for `elements`, rows along
// y.
inline codegen::GeneratedKernel with_grid(codegen::GeneratedKernel k, std::int64_t elements) {
  k.launch.blocks_per_row = static_cast<std::uint32_t>((elements + 255) / 256);
  return k;
}

}  // namespace wispen::test
