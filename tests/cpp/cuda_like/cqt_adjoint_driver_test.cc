// The host rules of the constant-Q gradient driver: which octave keeps each output row (the one
// the forward wrote last) and the plan checks that precede every device call, in the order they
// are made. The gradients themselves run in the Python tests of _nvrun, on the stand-in driver
// with the kernels executing.
#include "cuda_like/ops/adjoint/cqt_adjoint_driver.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace wispen {
namespace {

CqtOctave octave(int level, int row_lo, int rows, int n_fft = 16, int hop = 4) {
  CqtOctave o;
  o.level = level;
  o.row_lo = row_lo;
  o.rows = rows;
  o.n_fft = n_fft;
  o.hop = hop;
  return o;
}

TEST(CqtAdjointDriver, RowsBelongToTheOctaveWrittenLast) {
  // Levels run in increasing order, octaves of a level in plan order; row 7 is uncovered.
  const std::vector<CqtOctave> plan = {octave(0, 3, 3), octave(2, 0, 3), octave(0, 2, 2)};
  EXPECT_EQ(cqt_row_owners(plan, 4, 8), (std::vector<std::int32_t>{1, 1, 1, 2, 0, 0, -1, -1}));
  // A later level wins over plan order; a level outside the cascade never runs.
  const std::vector<CqtOctave> two = {octave(1, 0, 2), octave(0, 0, 3), octave(5, 0, 3)};
  EXPECT_EQ(cqt_row_owners(two, 2, 3), (std::vector<std::int32_t>{0, 0, 1}));
  EXPECT_EQ(cqt_row_owners({}, 1, 2), (std::vector<std::int32_t>{-1, -1}));
}

std::string refusal(std::int64_t batch, std::int64_t length, int n_levels,
                    const std::vector<CqtOctave>& plan, int n_bins, std::int64_t frames, int kind) {
  try {
    cqt_adjoint_check(batch, length, n_levels, plan, n_bins, frames, kind);
  } catch (const std::invalid_argument& e) {
    return std::string("value: ") + e.what();
  } catch (const std::runtime_error& e) {
    return std::string("runtime: ") + e.what();
  }
  return "";
}

TEST(CqtAdjointDriver, PlansTheKernelsCannotServeAreRefusedInOrder) {
  // 67 samples: levels of 67, 34, 17; 16-sample frames at hop 4 give 17, 9 and 5 frames.
  const std::vector<CqtOctave> good = {octave(0, 0, 2), octave(2, 2, 2)};
  struct Case {
    std::int64_t batch, length;
    int n_levels;
    std::vector<CqtOctave> plan;
    int n_bins;
    std::int64_t frames;
    int kind;
    std::string text;
  };
  const Case cases[] = {
      {1, 67, 3, good, 4, 5, 1, ""},
      {1, 67, 3, good, 4, 5, 0, ""},
      // The forward's checks, before anything of the adjoint's own.
      {-1, 67, 0, good, 4, 5, 1, "value: cqt: batch must be non-negative"},
      {1, 67, 0, good, 4, 5, 1, "value: cqt: n_levels must be at least 1"},
      {65536, 67, 2, good, 4, 5, 1, "value: cqt: octave 1: level outside [0, n_levels)"},
      {1, 67, 3, {octave(-1, 0, 2)}, 4, 5, 1, "value: cqt: octave 0: level outside [0, n_levels)"},
      {1,
       67,
       3,
       {octave(0, 3, 2)},
       4,
       5,
       1,
       "value: cqt: octave 0: rows row_lo .. row_lo + rows - 1 exceed n_bins"},
      {65536, 67, 3, good, 4, 6, 1, "value: cqt: octave 1: has fewer frames than frames"},
      // The grid refusal names the first kernel the call would launch.
      {65536, 67, 3, good, 4, 5, 1, "runtime: wispen_hbdec: batch exceeds grid.y limit"},
      {65536, 67, 3, good, 4, 5, 3, "runtime: wispen_hbdec: batch exceeds grid.y limit"},
      {65536, 67, 3, good, 4, 5, 0, "runtime: wispen_cqtgc: batch exceeds grid.y limit"},
      {65536,
       67,
       1,
       {octave(0, 0, 2)},
       4,
       5,
       2,
       "runtime: wispen_cqtgc: batch exceeds grid.y limit"},
      {65536,
       67,
       3,
       {octave(0, 0, 2)},
       4,
       5,
       0,
       "runtime: wispen_hbadj: batch exceeds grid.y limit"},
      {65535, 67, 3, good, 4, 5, 1, ""},
      // Nothing to launch: an empty signal, no frames, no octaves (gx is only cleared).
      {65536, 0, 3, {}, 4, 0, 1, ""},
      {65536, 67, 3, good, 4, 0, 1, ""},
      {65536, 67, 3, {}, 4, 5, 1, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal(c.batch, c.length, c.n_levels, c.plan, c.n_bins, c.frames, c.kind), c.text)
        << c.text;
  }
}

}  // namespace
}  // namespace wispen
