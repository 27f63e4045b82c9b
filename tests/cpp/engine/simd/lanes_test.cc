// Lane gather and scatter: the layout, the repeated last row, exact round trips, scale, and
// streaming stores on rows that are only element-aligned.

#include "engine/simd/lanes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/lane_reference.h"

namespace wispen {
namespace {

void gather(const std::complex<double>* b, int64_t f, int c, int len, double* re, double* im) {
  gather_lanes_f64(b, f, c, len, re, im);
}
void gather(const std::complex<float>* b, int64_t f, int c, int len, float* re, float* im) {
  gather_lanes_f32(b, f, c, len, re, im);
}
void scatter(const double* re, const double* im, std::complex<double>* o, int64_t f, int c, int len,
             double s) {
  scatter_lanes_f64(re, im, o, f, c, len, s);
}
void scatter(const float* re, const float* im, std::complex<float>* o, int64_t f, int c, int len,
             float s) {
  scatter_lanes_f32(re, im, o, f, c, len, s);
}

// Gathers `count` rows from row `first`, checks the layout, and scatters them back to a
// copy whose data starts `offset` elements into its allocation (so rows are misaligned).
template <class Real>
void round_trip(int len, int count, int64_t first, int offset, bool stream, Real scale) {
  constexpr int L = sizeof(Real) == 8 ? 8 : 16;
  const int64_t rows = first + count + 1;
  auto data = test::random_rows<Real>(rows * len, len * 13 + count);
  std::vector<Real> re(L * len), im(L * len);
  gather(data.data(), first, count, len, re.data(), im.data());
  for (int j = 0; j < L; ++j) {
    const int64_t row = first + std::min(j, count - 1);
    for (int t = 0; t < len; ++t) {
      ASSERT_EQ(re[t * L + j], data[row * len + t].real()) << "lane " << j << " t " << t;
      ASSERT_EQ(im[t * L + j], data[row * len + t].imag());
    }
  }
  const std::complex<Real> sentinel(-7, 7);
  std::vector<std::complex<Real>> storage(rows * len + offset, sentinel);
  std::complex<Real>* out = storage.data() + offset;
  large_transform_flag.store(stream);
  scatter(re.data(), im.data(), out, first, count, len, scale);
  large_transform_flag.store(false);
  for (int64_t row = 0; row < rows; ++row) {
    const bool written = row >= first && row < first + count;
    for (int t = 0; t < len; ++t) {
      const std::complex<Real> want = written ? data[row * len + t] * scale : sentinel;
      ASSERT_EQ(out[row * len + t], want) << "row " << row << " t " << t;
    }
  }
}

TEST(Lanes, GatherScatterRoundTrip) {
  // (len, count, first row, element offset of the output, streaming)
  const int cases[][5] = {{1, 1, 0, 0, 0},   {5, 3, 2, 1, 0}, {16, 8, 0, 0, 1}, {17, 8, 1, 1, 1},
                          {33, 16, 3, 3, 1}, {7, 5, 0, 2, 1}, {64, 1, 4, 1, 1}, {15, 16, 0, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "len " << c[0] << " count " << c[1]);
    round_trip<double>(c[0], std::min(c[1], 8), c[2], c[3], c[4], 1.0);
    round_trip<float>(c[0], c[1], c[2], c[3], c[4], 1.0f);
    round_trip<double>(c[0], std::min(c[1], 8), c[2], c[3], c[4], 0.25);
    round_trip<float>(c[0], c[1], c[2], c[3], c[4], 0.5f);
  }
}

TEST(Lanes, NanScaleIsApplied) {
  std::vector<double> re(8 * 3, 1.0), im(8 * 3, 2.0);
  std::vector<std::complex<double>> out(3);
  scatter_lanes_f64(re.data(), im.data(), out.data(), 0, 1, 3,
                    std::numeric_limits<double>::quiet_NaN());
  for (auto v : out) EXPECT_TRUE(std::isnan(v.real()) && std::isnan(v.imag()));
}

}  // namespace
}  // namespace wispen
