// What the constant-Q generators share below their public header: the compute-precision check
// and the launch contract of a 256-thread element-wise kernel without shared memory.
#pragma once

#include <string>
#include <vector>

#include "codegen/kernels/kernel_contract.h"
#include "common/modes/precision.h"

namespace wispen::codegen::cqt_detail {

// Throws std::invalid_argument "<who>: constant-Q kernels compute in float or double" for half.
void check_cqt_precision(Precision prec, const char* who);
LaunchContract cqt_contract(const std::string& entry, std::vector<std::string> params);

}  // namespace wispen::codegen::cqt_detail
