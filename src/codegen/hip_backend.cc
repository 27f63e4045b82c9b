/*
 * Builds the HIP spelling of each overridden operation from its arguments alone and keeps no
 * state, so one constant instance can be shared by every caller.
 */
#include "codegen/hip_backend.h"

#include "codegen/text_cat.h"

namespace wispen::codegen {

std::string HipBackend::precision_include(Precision) const {
  return "";
}

std::string HipBackend::launch_bounds(int max_threads, int) const {
  return cat({" __launch_bounds__(", std::to_string(max_threads), ")"});
}

std::string HipBackend::shuffle_xor(std::string_view v, std::string_view m) const {
  return cat({"__shfl_xor(", v, ", ", m, ", 32)"});
}

const HipBackend& hip_backend() {
  static constinit const HipBackend instance;
  return instance;
}

}  // namespace wispen::codegen
