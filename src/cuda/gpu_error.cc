#include "cuda/gpu_error.h"

#include <stdexcept>

#include "cuda/driver_api.h"

namespace wispen {

std::string checked_call_message(const char* file, int line, const char* expression,
                                 const char* name, const std::string& error_text) {
  std::string text = std::string(file) + ":" + std::to_string(line) + ": " + expression;
  if (name != nullptr) text += std::string(" [") + name + "]";
  return text + " failed: " + error_text;
}

std::string gpu_error_text(cuda_dl::result_t result) {
  // Only reached after a driver call returned, so the table is loaded; a caller that invents a
  // code without a driver still gets a text rather than a search for one.
  const cuda_dl::Api* table = cuda_dl::loaded_api();
  const char* text = nullptr;
  if (table != nullptr) table->GetErrorString(result, &text);
  return text != nullptr ? std::string(text) : std::string("unknown CUDA driver error");
}

void throw_gpu_error(cuda_dl::result_t result, const char* file, int line, const char* expression,
                     const char* name) {
  throw std::runtime_error(
      checked_call_message(file, line, expression, name, gpu_error_text(result)));
}

}  // namespace wispen
