// What the staged Bluestein kernels share: the element-wise head and prologue of kernels of 256
// threads per block whose row is the block's y index, and their launch contract.
#pragma once

#include <string>

#include "codegen/kernel_body.h"
#include "codegen/kernels/kernel_contract.h"

namespace wispen::codegen {

// "I64 i = ...;", "if (i >= bound) return;", "I64 row = ...;".
void emit_staged_prologue(KernelBody& b, int bound);

// Blocks of 256 threads, ceil(bound / 256) blocks per row, rows along y, no shared memory.
LaunchContract staged_contract(const std::string& entry, int bound,
                               std::vector<std::string> params);

}  // namespace wispen::codegen
