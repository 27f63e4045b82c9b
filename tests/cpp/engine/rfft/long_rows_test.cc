// One long real row, forward (complex, power and magnitude bins) and inverse, gives the same
// bits on any thread count: its half-length transform's steps and its split or merge run on
// several threads on long rows (step_slices.h). The lengths include half lengths whose pair
// count leaves vector and scalar bins to the last part.
#include <gtest/gtest.h>

#include <complex>
#include <cstring>
#include <limits>
#include <vector>

#include "common/thread_setting_guard.h"
#include "engine/rfft/batch.h"
#include "engine/rfft/row_drivers.h"
#include "engine/rfft_reference.h"

namespace wispen {
namespace {

constexpr int kLongRowLengths[] = {1 << 18, 1 << 17, 2 * 3 * 65536, 540540};

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), sizeof(T) * a.size()) == 0;
}

// The outputs of one row in every form at a thread count, each buffer filled with NaN first.
template <class Real>
struct RowOutputs {
  std::vector<std::complex<Real>> bins;
  std::vector<Real> power, magnitude, inverse;
};
template <class Real>
RowOutputs<Real> outputs(const std::vector<Real>& x, int threads) {
  testing::ThreadSettingGuard scoped(threads);
  const int n = static_cast<int>(x.size()), bins = n / 2 + 1;
  const Real nan = std::numeric_limits<Real>::quiet_NaN();
  RowOutputs<Real> o{std::vector<std::complex<Real>>(bins, {nan, nan}),
                     std::vector<Real>(bins, nan), std::vector<Real>(bins, nan),
                     std::vector<Real>(n, nan)};
  rfft_batch<Real>(x.data(), o.bins.data(), 1, n);
  const RowView<const Real> in{x.data(), n};
  rfft_power_rows_strided<Real>(in, 1, n, RowView<Real>{o.power.data(), bins});
  rfft_magnitude_rows_strided<Real>(in, 1, n, RowView<Real>{o.magnitude.data(), bins});
  irfft_batch<Real>(o.bins.data(), o.inverse.data(), 1, n);
  return o;
}

template <class Real>
void check_long_rows() {
  for (int n : kLongRowLengths) {
    const auto data = rfft_test::random_reals(n, 7u + n);
    const std::vector<Real> x(data.begin(), data.end());
    const RowOutputs<Real> one = outputs(x, 1);
    for (int threads : {2, 4, 8}) {
      const RowOutputs<Real> many = outputs(x, threads);
      EXPECT_TRUE(same_bits(one.bins, many.bins)) << "n=" << n << " threads=" << threads;
      EXPECT_TRUE(same_bits(one.power, many.power)) << "n=" << n << " threads=" << threads;
      EXPECT_TRUE(same_bits(one.magnitude, many.magnitude)) << "n=" << n << " threads=" << threads;
      EXPECT_TRUE(same_bits(one.inverse, many.inverse)) << "n=" << n << " threads=" << threads;
    }
  }
}

TEST(LongRealRows, SameBitsOnAnyThreadCount) {
  check_long_rows<double>();
  check_long_rows<float>();
}

}  // namespace
}  // namespace wispen
