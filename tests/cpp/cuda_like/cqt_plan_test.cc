// The host half of the GPU constant-Q plan: the band limits of a kernel bank (NaN counts as
// zero, empty ranges for zero rows and untouched columns), the level lengths and the checks
// the forward core makes before any device work, in their order.
#include "cuda_like/ops/cqt/cqt_plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "cuda_like/ops/cqt/cqt_driver.h"

namespace wispen {
namespace {

TEST(CqtPlanTest, BandLimitsSkipZeroAndNanEntries) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 4 rows × 5 columns: row 0 spans 1..3 through re and im, row 1 is zero, row 2 holds only a
  // NaN, row 3 one negative entry in the last column; column 0 and 4 see rows 3 and none.
  const std::vector<double> re = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, nan, 0, 0, 0, 0, 0, 0, 0, -2};
  const std::vector<double> im = {0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const CqtBandLimits b = cqt_band_limits(re.data(), im.data(), 4, 5);
  EXPECT_EQ(b.blo, (std::vector<std::int32_t>{1, 5, 5, 4}));
  EXPECT_EQ(b.bhi, (std::vector<std::int32_t>{3, -1, -1, 4}));
  EXPECT_EQ(b.klo, (std::vector<std::int32_t>{4, 0, 4, 0, 3}));
  EXPECT_EQ(b.khi, (std::vector<std::int32_t>{-1, 0, -1, 0, 3}));
}

TEST(CqtPlanTest, LevelLengthsRoundUp) {
  EXPECT_EQ(cqt_level_lengths(1, 3), (std::vector<std::int64_t>{1, 1, 1}));
  EXPECT_EQ(cqt_level_lengths(333, 4), (std::vector<std::int64_t>{333, 167, 84, 42}));
  EXPECT_EQ(cqt_level_lengths(0, 2), (std::vector<std::int64_t>{0, 0}));
  EXPECT_THROW(cqt_level_lengths(10, 0), std::invalid_argument);
}

CqtOctave shape(std::int32_t level, std::int32_t hop, std::int32_t row_lo, std::int32_t rows) {
  CqtOctave o;
  o.level = level;
  o.hop = hop;
  o.n_fft = 32;
  o.row_lo = row_lo;
  o.rows = rows;
  return o;
}

TEST(CqtPlanTest, CoreChecksRefuseWhatWouldIndexOutOfBounds) {
  // length 100, n_fft 32: level 0 has (132 - 32)/16 + 1 = 7 frames at hop 16, level 1 (50
  // samples) (82 - 32)/8 + 1 = 7 at hop 8.
  const std::vector<CqtOctave> ok = {shape(0, 16, 3, 3), shape(1, 8, 0, 3)};
  EXPECT_EQ(cqt_checked_levels(1, 100, 2, ok, 6, 7), (std::vector<std::int64_t>{100, 50}));
  struct Case {
    std::vector<CqtOctave> plan;
    std::int32_t n_levels, n_bins;
    std::int64_t batch, frames;
    std::string text;
  };
  const std::vector<Case> cases = {
      {ok, 2, 6, -1, 7, "cqt: batch must be non-negative"},
      {ok, 2, 6, 1, -1, "cqt: frames must be non-negative"},
      {ok, 0, 6, 1, 7, "cqt: n_levels must be at least 1"},
      {{shape(0, 16, 0, 3), shape(2, 4, 3, 3)},
       2,
       6,
       1,
       7,
       "cqt: octave 1: level outside [0, n_levels)"},
      {{shape(0, 16, 4, 3)},
       2,
       6,
       1,
       7,
       "cqt: octave 0: rows row_lo .. row_lo + rows - 1 exceed n_bins"},
      {ok, 2, 6, 1, 8, "cqt: octave 0: has fewer frames than frames"},
      {{shape(0, 16, 0, 3), shape(1, 16, 3, 3)},
       2,
       6,
       1,
       7,
       "cqt: octave 1: has fewer frames than frames"},
  };
  for (const Case& c : cases) {
    try {
      cqt_checked_levels(c.batch, 100, c.n_levels, c.plan, c.n_bins, c.frames);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
}

}  // namespace
}  // namespace wispen
