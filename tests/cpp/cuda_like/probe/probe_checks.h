#pragma once
// The probes' check of a GPU call: a failure becomes a Python RuntimeError naming the call.

#include <stdexcept>
#include <string>

#include "gpu_backend.h"

namespace wispen::probe {

inline void checked(gpu_result_t r, const char* what) {
  if (r != 0) throw std::runtime_error(std::string(what) + " failed");
}

}  // namespace wispen::probe
