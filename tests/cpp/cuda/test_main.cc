// Entry of cuda_test: the GoogleTest suites, or, when started by run_child, one scenario.
// The suites run with WISPEN_CACHE_DIR set to a fresh directory (inherited by the children
// unless a test sets its own), so no test reads or writes the user's kernel cache, and with the
// stand-in driver loaded before any test asks for a device.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "cuda/child_process.h"
#include "cuda/standin.h"
#include "cuda/temp_dir.h"

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--child-scenario") {
    return wispen::test::run_scenario(argv[2]);
  }
  wispen::test::TempDir cache;
  setenv("WISPEN_CACHE_DIR", cache.path().c_str(), 1);
  wispen::test::standin();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
