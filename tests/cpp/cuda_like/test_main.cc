// Entry of cuda_like_test: the stand-in driver is loaded before any test asks for a device, so
// the binding finds it as the process's driver; kernels compile through the stand-in NVRTC
// (unless the environment names another) into a fresh kernel cache directory, and run on the
// stand-in's CPU executor.
#include <gtest/gtest.h>

#include <cstdlib>

#include "cuda/standin.h"
#include "cuda/temp_dir.h"

int main(int argc, char** argv) {
  wispen::test::TempDir cache;
  setenv("WISPEN_CACHE_DIR", cache.path().c_str(), 1);
  setenv("WISPEN_NVRTC_PATH", WISPEN_TEST_NVRTC_STANDIN, 0);
  wispen::test::standin();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
