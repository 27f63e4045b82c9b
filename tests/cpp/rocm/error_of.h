// The text of what a step throws, for tests that compare refusals by their message.
#pragma once

#include <exception>
#include <string>

namespace wispen::test {

// "ok" when `step` returns, else the message of the exception it threw.
template <typename Step>
std::string error_of(Step&& step) {
  try {
    step();
    return "ok";
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace wispen::test
