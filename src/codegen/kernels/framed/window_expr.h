// The window factor of a framed kernel: the text of the factor every frame load multiplies a
// sample by, for an index text naming the sample's position in the frame. The factor is an
// element of the window table `win` (mode 0), a periodic Hann, Hamming or Blackman window
// computed in the kernel (modes 1, 2, 3; any other mode takes the Blackman form), or the constant
// one (mode 4). Double kernels use the exact cosine, every other precision the fast intrinsic.
#pragma once

#include <string>
#include <string_view>

#include "codegen/backend.h"
#include "codegen/kernel_body.h"
#include "codegen/kernels/frame_plan.h"

namespace wispen::codegen {

// The factor of the sample at position `index` (inserted unchanged, in parentheses where it
// enters arithmetic) as an expression of type `type` (the table's element type for mode 0).
std::string emit_window_expr(const FramePlan& plan, const Backend& dialect, std::string_view type,
                             std::string_view index);

// The same in the body's dialect and the plan's compute type.
std::string window_factor(const KernelBody& body, const FramePlan& plan, std::string_view index);

}  // namespace wispen::codegen
