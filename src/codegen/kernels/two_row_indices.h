// The row pair of a kernel that transforms two rows per row slot (the paired-half and the
// two-row real kernels): rows 2 batch and 2 batch + 1, and both clamped to the last row for the
// loads, so that a slot past the end still runs every barrier.
#pragma once

#include "codegen/kernel_body.h"

namespace wispen::codegen {

// "I64 row0 = 2 * batch; I64 row1 = row0 + 1;" and the clamped r0c and r1c.
void emit_two_row_indices(KernelBody& body);

}  // namespace wispen::codegen
