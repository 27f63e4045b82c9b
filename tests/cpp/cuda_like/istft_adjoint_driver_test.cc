// The host rules of the inverse STFT's gradient driver: the fused route's kernel key and the
// route test (the fused work area of n_fft complex values plus the Rader scratch against the
// device's opt-in shared memory, and no Bluestein length). The routes themselves run in the
// Python tests of _nvrun, on the stand-in driver with the kernels executing.
#include "cuda_like/ops/adjoint/istft_adjoint_driver.h"

#include <gtest/gtest.h>

#include <string>

namespace wispen {
namespace {

TEST(IstftAdjointDriver, FusedKeyNamesLengthHopPrecisionWindowModeAndDevice) {
  EXPECT_EQ(istft_adjoint_fused_key(512, 128, 2, 0, 0), "adj_istft_512_128_2_0_d0");
  EXPECT_EQ(istft_adjoint_fused_key(34, 8, 1, 3, 2), "adj_istft_34_8_1_3_d2");
}

TEST(IstftAdjointDriver, FusedRouteOnlyWhenTheWorkAreaFitsAndNoBluestein) {
  struct Case {
    int n_fft;
    std::size_t complex_bytes;
    int limit;
    bool fused;
  };
  const Case cases[] = {
      {64, 16, 49152, true},
      {2048, 16, 32768, true},       // exactly the limit
      {2048, 16, 32767, false},      // one byte short
      {4096, 16, 49152, false},      // the double work area of 4096 is 64 KiB
      {4096, 8, 49152, true},        // the float one 32 KiB
      {34, 8, (34 + 36) * 8, true},  // Rader 17: 2·18 scratch values
      {34, 8, (34 + 36) * 8 - 1, false},
      {47, 16, 1 << 20, false},  // Bluestein whatever the memory
      {16, 16, 0, false},
      {16, 16, -5, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(istft_adjoint_fused_fits(c.n_fft, c.complex_bytes, c.limit), c.fused)
        << c.n_fft << " " << c.complex_bytes << " " << c.limit;
  }
}

}  // namespace
}  // namespace wispen
