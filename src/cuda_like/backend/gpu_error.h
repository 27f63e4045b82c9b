// Failed driver (runtime) and compiler calls become one kind of error text throughout the GPU
// layer of both backends:
// "<source path>:<line>: <call as written> [<kernel or allocator>] failed: <backend's text>".
// The path and line are fixed per call site (the texts users and tests match on must not move
// when the code around them changes), and the call text is the checked expression itself,
// stringized by the WISPEN_CHECK_GPU macros. "gpu_types.h" is the backend's, by its bare name.
#pragma once

#include <string>

#include "gpu_types.h"

namespace wispen {

// The message of a failed checked call; `name` may be null (no bracketed part).
std::string checked_call_message(const char* file, int line, const char* expression,
                                 const char* name, const std::string& error_text);

// The backend's text for `result`, or its "unknown ... error" text when it has none ("unknown
// CUDA driver error", "unknown HIP error").
std::string gpu_error_text(gpu_result_t result);

[[noreturn]] void throw_gpu_error(gpu_result_t result, const char* file, int line,
                                  const char* expression, const char* name);

// Throws std::runtime_error with the checked-call message when `result` is not 0.
inline void check_gpu_result(gpu_result_t result, const char* file, int line,
                             const char* expression, const char* name) {
  if (result != 0) throw_gpu_error(result, file, line, expression, name);
}

}  // namespace wispen

// Checks a backend call; the message quotes the call exactly as written at the call site.
#define WISPEN_CHECK_GPU(file, line, call) \
  ::wispen::check_gpu_result((call), file, line, #call, nullptr)
// Same, with a kernel or allocator name in brackets.
#define WISPEN_CHECK_GPU_NAMED(file, line, name, call) \
  ::wispen::check_gpu_result((call), file, line, #call, name)
