// The output kernel `istft_normalize` of the inverse STFT: one thread per output sample sums the
// windowed frames covering it (raw frames in ascending order, or the accumulator), divides by the
// window-square envelope and writes the cropped signal; samples whose envelope is at most 1e-8
// are written as 0. Block 256 threads, grid x = ceil(L/256), grid y = rows.
#pragma once

#include "codegen/backend.h"
#include "codegen/kernels/frame_plan.h"
#include "codegen/kernels/kernel_contract.h"

namespace wispen::codegen {

GeneratedKernel gen_istft_normalize_kernel(const FramePlan& plan, const Backend& dialect);

}  // namespace wispen::codegen
