// The interpreter check every module makes before anything else at import: an extension built
// for one CPython minor version must not run in another, whose object layouts differ. Pure
// text functions, so the rule can be tested on version strings without an interpreter.
#pragma once

#include <cstring>
#include <string>

namespace wispen {

// Whether an interpreter whose version text (as Py_GetVersion gives it, e.g. "3.13.1 (main,
// ...)") is `runtime` can load a module built for `compiled` ("3.13"): the text starts with
// `compiled` and the next character is not a decimal digit, so "3.13" and "3.13.0" pass while
// "3.12.4" and "3.130" do not.
inline bool interpreter_version_matches(const char* compiled, const char* runtime) {
  const std::size_t len = std::strlen(compiled);
  if (std::strncmp(runtime, compiled, len) != 0) return false;
  const char next = runtime[len];
  return next < '0' || next > '9';
}

// The ImportError text of a mismatch.
inline std::string interpreter_mismatch_message(const char* compiled, const char* runtime) {
  return std::string("Python version mismatch: module was compiled for Python ") + compiled +
         ", but the interpreter version is incompatible: " + runtime + ".";
}

}  // namespace wispen
