// The HIP dialect, compiled by hipRTC; the only dialect of the AMD module. It is the CUDA
// dialect except for four operations: no half-precision include (hipRTC provides the half
// types and conversions without one), launch bounds with the thread count alone, and the xor
// shuffle of HIP, always over a width of 32 lanes (the warp size the generators plan with,
// also on 64-lane hardware). Stateless like CudaBackend; the process-wide object is
// constant-initialised.
#pragma once

#include <string>
#include <string_view>

#include "codegen/cuda_backend.h"

namespace wispen::codegen {

class HipBackend : public CudaBackend {
 public:
  constexpr HipBackend() = default;
  ~HipBackend() override = default;

  std::string precision_include(Precision prec) const override;
  std::string launch_bounds(int max_threads, int min_blocks) const override;
  std::string shuffle_xor(std::string_view v, std::string_view m) const override;
};

// The process-wide HIP dialect. The object exists before any code runs and is never destroyed
// before process exit; the first call only registers its destructor.
const HipBackend& hip_backend();

}  // namespace wispen::codegen
