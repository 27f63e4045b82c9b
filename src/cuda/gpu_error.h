// Failed driver and compiler calls become one kind of error text throughout the GPU layer:
// "<source path>:<line>: <call as written> [<kernel or allocator>] failed: <driver's text>".
// The path and line are fixed per call site (the texts users and tests match on must not move
// when the code around them changes), and the call text is the checked expression itself,
// stringized by the WISPEN_CHECK_GPU macros.
#pragma once

#include <string>

#include "cuda/driver_types.h"

namespace wispen {

// The message of a failed checked call; `name` may be null (no bracketed part).
std::string checked_call_message(const char* file, int line, const char* expression,
                                 const char* name, const std::string& error_text);

// The driver's text for `result`, or "unknown CUDA driver error" when it has none.
std::string gpu_error_text(cuda_dl::result_t result);

[[noreturn]] void throw_gpu_error(cuda_dl::result_t result, const char* file, int line,
                                  const char* expression, const char* name);

// Throws std::runtime_error with the checked-call message when `result` is not 0.
inline void check_gpu_result(cuda_dl::result_t result, const char* file, int line,
                             const char* expression, const char* name) {
  if (result != 0) throw_gpu_error(result, file, line, expression, name);
}

}  // namespace wispen

// Checks a driver call; the message quotes the call exactly as written at the call site.
#define WISPEN_CHECK_GPU(file, line, call) \
  ::wispen::check_gpu_result((call), file, line, #call, nullptr)
// Same, with a kernel or allocator name in brackets.
#define WISPEN_CHECK_GPU_NAMED(file, line, name, call) \
  ::wispen::check_gpu_result((call), file, line, #call, name)
