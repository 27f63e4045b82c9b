// Result of an executor operation: a status in the terms a GPU driver reports, and a message.
#ifndef WISPEN_TESTS_TOOLS_KERNEL_EXEC_OUTCOME_H
#define WISPEN_TESTS_TOOLS_KERNEL_EXEC_OUTCOME_H

#include <string>
#include <utility>

namespace wispen::kernel_exec {

enum class Status {
  ok,
  invalid_image,     // not an intact kernel image
  compile_failed,    // the host compiler refused the program
  not_found,         // no kernel of that name
  invalid_value,     // launch geometry or shared memory outside the device's limits
  out_of_resources,  // more threads than the kernel's launch bounds allow
  deadlock,          // a barrier or warp operation that could never complete
  trap,              // the kernel trapped (or used a warp operation wrongly)
};

struct Outcome {
  Status status = Status::ok;
  std::string message;

  static Outcome success() { return {}; }
  static Outcome failure(Status s, std::string text) { return Outcome{s, std::move(text)}; }
  bool ok() const { return status == Status::ok; }
};

}  // namespace wispen::kernel_exec

#endif
