// Failed HIP runtime and hipRTC calls become the GPU layer's one kind of error text:
// "<source path>:<line>: <call as written> [<kernel or allocator>] failed: <runtime's text>",
// with the HIP source paths src/rocm/context and src/rocm/compile. Same interface as the CUDA
// backend's header of this name, so the shared GPU code checks its calls alike in both modules.
#pragma once

#include <string>

#include "rocm/hip_types.h"

namespace wispen {

// The message of a failed checked call; `name` may be null (no bracketed part).
std::string checked_call_message(const char* file, int line, const char* expression,
                                 const char* name, const std::string& error_text);

// The runtime's text for `result`, or "unknown HIP error" when it has none.
std::string gpu_error_text(hip_dl::result_t result);

[[noreturn]] void throw_gpu_error(hip_dl::result_t result, const char* file, int line,
                                  const char* expression, const char* name);

// Throws std::runtime_error with the checked-call message when `result` is not 0.
inline void check_gpu_result(hip_dl::result_t result, const char* file, int line,
                             const char* expression, const char* name) {
  if (result != 0) throw_gpu_error(result, file, line, expression, name);
}

}  // namespace wispen

#define WISPEN_CHECK_GPU(file, line, call) \
  ::wispen::check_gpu_result((call), file, line, #call, nullptr)
#define WISPEN_CHECK_GPU_NAMED(file, line, name, call) \
  ::wispen::check_gpu_result((call), file, line, #call, name)
