// Entry of cuda_test: the GoogleTest suites, or, when started by run_child, one scenario.
#include <gtest/gtest.h>

#include <string>

#include "cuda/child_process.h"

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--child-scenario") {
    return wispen::test::run_scenario(argv[2]);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
