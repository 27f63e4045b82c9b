/*
 * Turns a failed GPU call into a std::runtime_error: throw_gpu_error fetches the backend's text
 * for the result and joins it with the call site in checked_call_message.
 */
#include "cuda_like/backend/gpu_error.h"

#include <stdexcept>

#include "backend_calls.h"

namespace wispen {

std::string checked_call_message(const char* file, int line, const char* expression,
                                 const char* name, const std::string& error_text) {
  std::string text = std::string(file) + ":" + std::to_string(line) + ": " + expression;
  if (name != nullptr) text += std::string(" [") + name + "]";
  return text + " failed: " + error_text;
}

std::string gpu_error_text(gpu_result_t result) {
  const char* text = backend::error_string(result);
  // The null test is needed because building a std::string from a null pointer is undefined
  // behaviour.
  return text != nullptr ? std::string(text) : std::string(backend::kUnknownErrorText);
}

void throw_gpu_error(gpu_result_t result, const char* file, int line, const char* expression,
                     const char* name) {
  throw std::runtime_error(
      checked_call_message(file, line, expression, name, gpu_error_text(result)));
}

}  // namespace wispen
