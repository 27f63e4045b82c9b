// The two kinds of check every layer makes. `check_arg` refuses what a caller passed: it throws
// the exception type the caller should see (std::invalid_argument unless another is named), with
// the operation's own message. `check_invariant` guards our own assumptions: a failure is a bug
// in this code, never the caller's, and reads as one.
#pragma once

#include <stdexcept>
#include <string>

namespace wispen {

// Throws Error(message) unless `ok`. Build costly messages only on the failing branch.
template <typename Error = std::invalid_argument>
inline void check_arg(bool ok, const char* message) {
  if (!ok) [[unlikely]]
    throw Error(message);
}
template <typename Error = std::invalid_argument>
inline void check_arg(bool ok, const std::string& message) {
  if (!ok) [[unlikely]]
    throw Error(message);
}

// Throws std::logic_error naming the broken invariant unless `ok`.
inline void check_invariant(bool ok, const char* what) {
  if (!ok) [[unlikely]]
    throw std::logic_error(std::string("wispen: internal error: ") + what);
}

}  // namespace wispen
