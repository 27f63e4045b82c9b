// Entry of cuda_like_test: the stand-in driver is loaded before any test asks for a device, so
// the binding finds it as the process's driver.
#include <gtest/gtest.h>

#include "cuda/standin.h"

int main(int argc, char** argv) {
  wispen::test::standin();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
