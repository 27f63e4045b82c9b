// Entry of rocm_test: the GoogleTest suites, or, when started by run_child, one scenario. The
// suites run with a fresh WISPEN_CACHE_DIR and with the stand-in HIP runtime and hipRTC wrapper
// named by WISPEN_HIP_PATH and WISPEN_HIPRTC_PATH (children inherit them unless a test changes
// them).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "cuda/child_process.h"
#include "cuda/temp_dir.h"
#include "rocm/standin.h"

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--child-scenario") {
    return wispen::test::run_scenario(argv[2]);
  }
  wispen::test::TempDir cache;
  setenv("WISPEN_CACHE_DIR", cache.path().c_str(), 1);
  setenv("WISPEN_HIP_PATH", wispen::test::kHipStandinPath, 1);
  setenv("WISPEN_HIPRTC_PATH", wispen::test::kHiprtcStandinPath, 1);
  unsetenv("WISPEN_HIP_INCLUDE");
  unsetenv("WISPEN_TEST_HIP_DEVICES");
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
