// Entry of the kernel tests: the stand-in driver is loaded before any device call so the binding
// finds it as the process's driver, kernels compile through the stand-in NVRTC into a kernel
// cache under the build directory (the executor keeps its host compiles by content as well), and
// the seed of the sampled shapes is printed so a failing run reproduces with WISPEN_TEST_SEED.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "codegen/kernels/kernel_harness.h"
#include "cuda/standin.h"

int main(int argc, char** argv) {
  setenv("WISPEN_CACHE_DIR", WISPEN_TEST_KERNEL_CACHE, 0);
  setenv("WISPEN_NVRTC_PATH", WISPEN_TEST_NVRTC_STANDIN, 0);
  wispen::test::standin();
  std::printf("kernel test seed: %u (WISPEN_TEST_SEED reproduces it)\n", wispen::test::run_seed());
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
