// The device tables of the constant-Q plan on the stand-in driver: each octave's bank (in the
// instance's element size) and band limits read back as uploaded, a repeated plan found without
// any upload, and a bank changed in place under the same key (one entry) uploaded anew.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "cuda_like/ops/cqt/cqt_plan.h"
#include "pool_fixture.h"

namespace wispen {
namespace {

using test::DriverTest;
using test::standin;

// Two octaves of an odd row count (so a packed float table ends off an 8-byte boundary), banks
// with a zero row and a NaN entry.
struct Banks {
  std::vector<double> re[2], im[2];
  std::vector<CqtOctaveArrays> views() const {
    std::vector<CqtOctaveArrays> v(2);
    for (int i = 0; i < 2; ++i) {
      v[i].level = i;
      v[i].hop = 4 >> i;
      v[i].n_fft = 8;
      v[i].row_lo = 3 * (1 - i);
      v[i].rows = 3;
      v[i].cols = 5;
      v[i].re = re[i].data();
      v[i].im = im[i].data();
    }
    return v;
  }
};

Banks make_banks() {
  Banks b;
  for (int i = 0; i < 2; ++i) {
    b.re[i].assign(15, 0.0);
    b.im[i].assign(15, 0.0);
    for (int k = 0; k < 15; ++k) {
      if (k / 5 == 1) continue;  // row 1 stays zero
      b.re[i][k] = 0.1 * (k + 1) + i;
      b.im[i][k] = (k % 5 == 0) ? 0.0 : -0.3 * k;
    }
    b.re[i][14] = 0.0;
    b.im[i][14] = std::numeric_limits<double>::quiet_NaN();  // counts as zero
  }
  return b;
}

template <typename Real>
void expect_tables(const CqtOctave& o, const CqtOctaveArrays& a) {
  const std::size_t n = static_cast<std::size_t>(a.rows * a.cols);
  const std::vector<Real> re = test::read_back<Real>(o.re, n), im = test::read_back<Real>(o.im, n);
  for (std::size_t k = 0; k < n; ++k) {
    EXPECT_EQ(re[k], static_cast<Real>(a.re[k])) << k;
    if (a.im[k] == a.im[k]) {
      EXPECT_EQ(im[k], static_cast<Real>(a.im[k])) << k;
    }
  }
  const CqtBandLimits lim = cqt_band_limits(a.re, a.im, a.rows, a.cols);
  EXPECT_EQ(test::read_back<std::int32_t>(o.blo, lim.blo.size()), lim.blo);
  EXPECT_EQ(test::read_back<std::int32_t>(o.bhi, lim.bhi.size()), lim.bhi);
  EXPECT_EQ(test::read_back<std::int32_t>(o.klo, lim.klo.size()), lim.klo);
  EXPECT_EQ(test::read_back<std::int32_t>(o.khi, lim.khi.size()), lim.khi);
  EXPECT_EQ(o.level, a.level);
  EXPECT_EQ(o.hop, a.hop);
  EXPECT_EQ(o.row_lo, a.row_lo);
  EXPECT_EQ(o.rows, a.rows);
}

class CqtPlanTables : public DriverTest {};

TEST_F(CqtPlanTables, ReadBackReuseAndInPlaceChange) {
  Banks b = make_banks();
  const std::string key = "cqt_plan_tables_test";
  const std::vector<CqtOctave> d = cqt_plan_tables<double>(b.views(), key);
  const std::vector<CqtOctave> f = cqt_plan_tables<float>(b.views(), key);
  ASSERT_EQ(d.size(), 2u);
  ASSERT_EQ(f.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    expect_tables<double>(d[i], b.views()[i]);
    expect_tables<float>(f[i], b.views()[i]);
    EXPECT_NE(d[i].re, f[i].re);  // one key base keeps both instances' banks
  }
  // The same content again: the same tables, nothing uploaded.
  standin().clear_log();
  const std::vector<CqtOctave> again = cqt_plan_tables<double>(b.views(), key);
  EXPECT_EQ(calls("cuMemcpyHtoD_v2"), 0);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(again[i].re, d[i].re);
    EXPECT_EQ(again[i].khi, d[i].khi);
  }
  // One entry of the second octave changed in place (row 1 no longer zero): that octave's
  // tables are uploaded anew with the new limits, the first octave's are kept.
  b.re[1][7] = 2.5;
  standin().clear_log();
  const std::vector<CqtOctave> changed = cqt_plan_tables<double>(b.views(), key);
  EXPECT_EQ(calls("cuMemcpyHtoD_v2"), 1);
  EXPECT_EQ(changed[0].re, d[0].re);
  EXPECT_NE(changed[1].re, d[1].re);
  expect_tables<double>(changed[1], b.views()[1]);
  // Back to the first content: the first tables again.
  b.re[1][7] = 0.0;
  EXPECT_EQ(cqt_plan_tables<double>(b.views(), key)[1].re, d[1].re);
}

}  // namespace
}  // namespace wispen
