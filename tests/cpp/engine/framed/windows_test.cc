// Window builder details that resolve_window cannot show: placement of a window shorter than
// the frame, and the exact tables of the formulas.
#include "engine/framed/windows.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace wispen {
namespace {

TEST(BuildWindow, ShorterWindowIsCentredInZeros) {
  // The 8 − 3 = 5 zeros split as 2 before and 3 after; the odd one goes to the end.
  const std::vector<double> w = build_window_f64({window_code_from_name("boxcar"), {}}, 3, 8);
  EXPECT_EQ(w, (std::vector<double>{0, 0, 1, 1, 1, 0, 0, 0}));
  // A non-empty array supplies the samples itself, placed by the same rule: 1 zero before and 2
  // after.
  const std::vector<double> a = build_window_f64({0, {7.0, 8.0}}, 2, 5);
  EXPECT_EQ(a, (std::vector<double>{0, 7, 8, 0, 0}));
}

TEST(BuildWindow, HannTableOfFourIsTheLibraryCosines) {
  const std::vector<double> w = build_window_f64({0, {}}, 4, 4);
  // The table is periodic: it does not return to 0 at its end. Exact comparison pins the rounding
  // of the cosines too, so a formula equal on paper can fail here.
  EXPECT_EQ(w, (std::vector<double>{0.0, 0.49999999999999994, 1.0, 0.5000000000000001}));
}

TEST(BuildWindow, RefusesLengthsOutsideTheFrame) {
  EXPECT_THROW(build_window_f64({0, {}}, 5, 4), std::invalid_argument);
  try {
    build_window_f64({0, {1.0, 2.0}}, 3, 4);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "window array must have win_length (3) samples, got 2");
  }
}

TEST(WindowCode, NamesMatchExactly) {
  EXPECT_EQ(window_code_from_name("rect"), window_code_from_name("boxcar"));
  EXPECT_EQ(window_code_from_name("nuttall"), 4);
  // Names are neither trimmed nor case-folded.
  for (const char* bad : {"", "hann ", "HANN", "rectangular"}) {
    EXPECT_THROW(window_code_from_name(bad), std::invalid_argument) << bad;
  }
}

}  // namespace
}  // namespace wispen
