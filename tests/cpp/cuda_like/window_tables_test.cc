// Device window tables: values of the named tables, float as the rounded double table, one
// block per content, per-device tables, and refusals that leave nothing stored.
#include "cuda_like/ops/window_tables.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "pool_fixture.h"
#include "window_arg.h"

namespace wispen::test {
namespace {

using WindowTablesTest = DriverTest;

// The tag is computed at once, but the source keeps a reference to the samples and the pointer to
// the counter, so both must outlive the argument. The counter goes up each time a request really
// reads the samples.
WindowArg samples_arg(const std::vector<double>& samples, int* reads) {
  return WindowArg{window_samples_tag(samples), std::nullopt, [&samples, reads] {
                     ++*reads;
                     return WindowSpec{WindowKind::kHann, samples};
                   }};
}

TEST_F(WindowTablesTest, NamedTablesHoldThePeriodicWindows) {
  // Compared bit for bit, so the rounding of the formula counts: the two halves land just below
  // and just above 0.5. The window is periodic, which is why the fourth value is a half and not
  // the 0 that ends a symmetric window.
  EXPECT_EQ(read_back<double>(window_table_f64(named_window(WindowKind::kHann), 4), 4),
            (std::vector<double>{0.0, 0.49999999999999994, 1.0, 0.5000000000000001}));
  EXPECT_EQ(read_back<double>(window_table_f64(named_window(WindowKind::kBartlett), 4), 4),
            (std::vector<double>{0.0, 0.5, 1.0, 0.5}));
  EXPECT_EQ(read_back<double>(window_table_f64(named_window(WindowKind::kBoxcar), 5), 5),
            std::vector<double>(5, 1.0));
  for (const WindowKind kind :
       {WindowKind::kHann, WindowKind::kBlackmanHarris, WindowKind::kNuttall}) {
    const std::vector<double> wide =
        read_back<double>(window_table_f64(named_window(kind), 1000), 1000);
    // The expected floats are the doubles rounded once, so a table computed in float arithmetic
    // could differ in the last bit.
    EXPECT_EQ(read_back<float>(window_table_f32(named_window(kind), 1000), 1000),
              std::vector<float>(wide.begin(), wide.end()));
  }
}

TEST_F(WindowTablesTest, EqualContentSharesOneBlockAndHitsSkipTheSource) {
  const std::int32_t n = 64;
  const devptr_t hann = window_table_f64(named_window(WindowKind::kHann), n);
  // Reading the table back gives samples with the very same bits, which sharing by content needs.
  std::vector<double> same = read_back<double>(hann, n);
  int reads = 0;
  const WindowArg arg = samples_arg(same, &reads);
  // This tag is new, so the samples are read once to find their content, and the block already
  // uploaded for the name is returned without another copy.
  EXPECT_EQ(window_table_f64(arg, n), hann);  // the name and equal samples: one block
  EXPECT_EQ(window_table_f64(arg, n), hann);
  EXPECT_EQ(reads, 1);  // the second request does not read the samples again
  EXPECT_EQ(calls("cuMemcpyHtoD_v2"), 1);
  EXPECT_NE(window_table_f32(arg, n), hann);  // float and double never share
  EXPECT_EQ(window_table_f64(named_window(WindowKind::kHann), n), hann);
  ensure_device(1);
  const devptr_t on1 = window_table_f64(named_window(WindowKind::kHann), n);
  EXPECT_NE(on1, hann);
  EXPECT_EQ(read_back<double>(on1, n), same);
  ensure_device(0);
}

TEST_F(WindowTablesTest, RefusedWindowsStoreNothing) {
  const std::vector<double> short_window(15, 1.0);
  const std::vector<double> empty;
  int reads = 0;
  struct Refusal {
    WindowArg arg;
    std::int32_t n_fft;
    const char* message;
  };
  // The last row breaks both rules, 15 samples for a length of 0, and fixes which message wins:
  // the range error.
  const Refusal cases[] = {
      {samples_arg(short_window, &reads), 16,
       "window array must have win_length (16) samples, got 15"},
      {samples_arg(empty, &reads), 8, "window array must have win_length (8) samples, got 0"},
      {named_window(WindowKind::kHann), 0, "win_length must be in [1, n_fft], got 0"},
      {samples_arg(short_window, &reads), 0, "win_length must be in [1, n_fft], got 0"},
  };
  // Repeating every request shows that a refusal is not remembered as a stored table under its
  // tag.
  for (int round = 0; round < 2; ++round) {  // the second round fails the same way
    for (const Refusal& c : cases) {
      try {
        window_table_f32(c.arg, c.n_fft);
        ADD_FAILURE() << "no error for " << c.message;
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), c.message);
      }
    }
  }
  EXPECT_EQ(calls("cuMemcpyHtoD_v2"), 0);
  // Three of the four rows carry samples and each is read once per round, so 3 * 2 = 6. That
  // includes the row with length 0, whose source is read although the length is refused.
  EXPECT_EQ(reads, 6);
  // A failed upload stores nothing either: the next request builds and uploads again.
  standin().fail("cuMemcpyHtoD_v2", 1, 0, 1);
  EXPECT_THROW(window_table_f64(named_window(WindowKind::kNuttall), 33), std::runtime_error);
  const devptr_t p = window_table_f64(named_window(WindowKind::kNuttall), 33);
  // At index 0 every cosine is 1, so the value is the alternating sum of the coefficients, about
  // 0.0003628. The comparison is exact, so the terms must be added in this order.
  EXPECT_EQ(read_back<double>(p, 33)[0], 0.3635819 - 0.4891775 + 0.1365995 - 0.0106411);
}

}  // namespace
}  // namespace wispen::test
