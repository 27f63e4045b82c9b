// The typed drivers take the row count and length from the buffer shapes (rank 1 as one row,
// higher ranks as rows along the last dimension) and give exactly what the engine's batch
// functions give on the same data; the window buffer is read in either precision.
#include "jax/ffi_typed_drivers.h"

#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "engine/fft/batch.h"
#include "engine/rfft/batch.h"
#include "ffi_test_buffers.h"

namespace wispen {
namespace {

// The fixed seed makes each run use the same input. Expected and actual results are computed from
// that same input, so the values themselves don't matter.
std::vector<double> random_values(std::size_t count, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<double> v(count);
  for (double& x : v) x = dist(gen);
  return v;
}

TEST(FftTypedDrivers, RowsAlongTheLastDimension) {
  // The shape holds 2 * 3 * 20 = 120 complex elements, built from 240 doubles. The leading
  // dimensions collapse to 6 rows of length 20, which is what the engine call below gets.
  const std::int64_t dims3[] = {2, 3, 20};
  const std::vector<double> values = random_values(240, 3);
  std::vector<std::complex<double>> data(120);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = {values[2 * i], values[2 * i + 1]};
  std::vector<std::complex<double>> want(120), got(120);
  fft_batch_f64(data.data(), want.data(), 6, 20, true);
  fft_typed_c128({kC128, data.data(), dims3}, {kC128, got.data(), dims3}, true);
  // The comparison is exact, without a tolerance: the driver has to reach the same arithmetic as
  // the batch function.
  EXPECT_EQ(got, want);

  // The same 120 elements as rank 1 must become one row of 120, not 120 rows of 1. The last
  // argument is flipped too, so both of its values are covered.
  const std::int64_t dims1[] = {120};
  std::vector<std::complex<float>> single(data.begin(), data.end()), single_want(120),
      single_got(120);
  fft_batch_f32(single.data(), single_want.data(), 1, 120, false);
  fft_typed_c64({kC64, single.data(), dims1}, {kC64, single_got.data(), dims1}, false);
  EXPECT_EQ(single_got, single_want);
}

TEST(RfftTypedDrivers, TakeRowsAndLengthFromTheShape) {
  const int n = 30;
  // A real row of 30 has 30 / 2 + 1 = 16 bins, so only the last dimension differs between the two
  // shapes.
  const std::int64_t dims[] = {2, 3, n}, bin_dims[] = {2, 3, n / 2 + 1};
  const std::vector<double> values = random_values(6 * n, 5);
  const std::vector<float> data(values.begin(), values.end());
  std::vector<std::complex<float>> want(6 * (n / 2 + 1)), got(want.size());
  rfft_batch_f32(data.data(), want.data(), 6, n);
  // The view takes a mutable pointer even for an input, hence the cast.
  rfft_typed_f32({kF32, const_cast<float*>(data.data()), dims}, {kC64, got.data(), bin_dims});
  EXPECT_EQ(got, want);

  std::vector<float> back(6 * n), back_typed(6 * n);
  irfft_batch_f32(want.data(), back.data(), 6, n);
  // 16 bins fit a length of 30 as well as 31, so the bin shape alone can't settle the length and n
  // is passed as well.
  irfft_typed_f32({kC64, want.data(), bin_dims}, {kF32, back_typed.data(), dims}, n);
  EXPECT_EQ(back_typed, back);

  const std::vector<double> row(data.begin(), data.begin() + n);
  std::vector<std::complex<double>> bins(n / 2 + 1), bins_typed(n / 2 + 1);
  rfft_batch_f64(row.data(), bins.data(), 1, n);
  // Each span covers just the last entry of its array, giving the rank 1 shapes {30} and {16}.
  const std::span<const std::int64_t> row_dims{dims + 2, 1}, row_bin_dims{bin_dims + 2, 1};
  rfft_typed_f64({kF64, const_cast<double*>(row.data()), row_dims},
                 {kC128, bins_typed.data(), row_bin_dims});
  EXPECT_EQ(bins_typed, bins);
  std::vector<double> one(n), one_typed(n);
  irfft_batch_f64(bins.data(), one.data(), 1, n);
  irfft_typed_f64({kC128, bins.data(), row_bin_dims}, {kF64, one_typed.data(), row_dims}, n);
  EXPECT_EQ(one_typed, one);
}

TEST(LoadWindow, ConvertsBetweenPrecisions) {
  double d[3] = {0.1, 0.2, 0.3};
  // Powers of two are exact in both precisions, so the widened values equal the double literals
  // below; 0.1f widened would not equal 0.1.
  float f[3] = {0.5f, 0.25f, 0.125f};
  const std::int64_t dims[1] = {3};
  const BufferView dview{kF64, d, dims};
  const BufferView fview{kF32, f, dims};
  // A count below the buffer's length takes only the leading entries.
  EXPECT_EQ(load_window_f64(dview, 2), (std::vector<double>{0.1, 0.2}));
  EXPECT_EQ(load_window_f32(dview, 3), (std::vector<float>{0.1f, 0.2f, 0.3f}));
  EXPECT_EQ(load_window_f64(fview, 3), (std::vector<double>{0.5, 0.25, 0.125}));
  EXPECT_EQ(load_window_f32(fview, 1), (std::vector<float>{0.5f}));
}

}  // namespace
}  // namespace wispen
