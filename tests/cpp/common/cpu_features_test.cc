#include "common/os/cpu_features.h"

#include <gtest/gtest.h>

// The build machines have AVX2 and FMA; the check must agree with the compiler's own probe.
TEST(CpuFeatures, AgreesWithCompilerBuiltins) {
  __builtin_cpu_init();
  const bool expected = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  EXPECT_EQ(wispen::cpu_supports_avx2_fma(), expected);
}
