// Several generated kernels as one program, so that one compile per architecture checks them all.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "codegen/kernels/kernel_contract.h"

namespace wispen::test {

// The texts one after another, each entry renamed by its position (entry_0, entry_1, ...): the
// preludes repeat identically and the half header has its guard. A text without its entry fails
// the calling test.
inline std::string one_program(const std::vector<codegen::GeneratedKernel>& ks) {
  std::string program;
  for (std::size_t i = 0; i < ks.size(); ++i) {
    std::string text = ks[i].source;
    const std::string entry = ks[i].launch.entry + "(";
    const std::size_t at = text.find(" " + entry);
    EXPECT_NE(at, std::string::npos) << ks[i].key;
    if (at != std::string::npos) {
      text.replace(at + 1, entry.size(), ks[i].launch.entry + "_" + std::to_string(i) + "(");
    }
    program += text;
  }
  return program;
}

}  // namespace wispen::test
