// The mel tuner before its candidate loop, with the opt-in shared-memory attribute (97) chosen
// per case: shapes whose automatic plan runs on the framed routes give no result and take
// nothing from the device; the mel driver's refusals come first and unchanged. (The candidate
// loop over the real driver runs in tests/python/nvrun_autotune_cases.py.)
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cuda_like/tune/mel_autotuner.h"
#include "pool_fixture.h"

namespace wispen {
namespace {

using test::standin;

class MelAutotune : public test::DriverTest {
 protected:
  void TearDown() override {
    standin().set_attribute(0, 97, test::kDefaultOptIn);
    test::DriverTest::TearDown();
  }
};

// One call on a row of `length` samples, hop 256, centred, power spectrum, two empty bands of
// n_fft/2 + 1 bins (or `bins`).
struct MelArgs {
  std::int32_t n_fft = 16;
  bool is_double = false;
  std::int64_t batch = 1;
  std::int64_t length = 8192;
  bool center = true;
  double power = 2.0;
  const char* output = "power";
  double eps = 0.0;
  std::int64_t bins = -1;
};

std::optional<TuneResult> tune(const MelArgs& a) {
  const std::int64_t bins = a.bins >= 0 ? a.bins : a.n_fft / 2 + 1;
  const std::vector<double> bank(static_cast<std::size_t>(2 * bins), 0.0);
  const FilterBankView fb{bank.data(), 2, bins};
  WindowArg window;
  window.tag = window_name_tag(WindowKind::kHann);
  window.kind = WindowKind::kHann;
  return a.is_double ? mel_autotune<double>(0, a.batch, a.length, fb, a.n_fft, 256, a.center,
                                            a.power, a.output, a.eps, window, false, 0, 1, 1, false)
                     : mel_autotune<float>(0, a.batch, a.length, fb, a.n_fft, 256, a.center,
                                           a.power, a.output, a.eps, window, true, 0, 1, 1, true);
}

TEST_F(MelAutotune, FramedRouteShapesGiveNoResult) {
  struct Case {
    const char* name;
    MelArgs args;
    int opt_in;
  };
  const Case cases[] = {
      {"Bluestein frames, double", {.n_fft = 82, .is_double = true}, test::kDefaultOptIn},
      {"Bluestein frames, float", {.n_fft = 82}, test::kDefaultOptIn},
      {"double 8192 beyond the limit", {.n_fft = 8192, .is_double = true}, test::kDefaultOptIn},
      {"one power-of-two frame beyond the limit", {.n_fft = 256}, 1024},
      {"one mixed-radix frame beyond the limit", {.n_fft = 1000}, 1024},
      {"double frame where a float one fits", {.n_fft = 256, .is_double = true}, 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin().set_attribute(0, 97, c.opt_in);
    standin().clear_log();
    EXPECT_FALSE(tune(c.args).has_value());
    EXPECT_EQ(calls("cuMemAlloc_v2"), 0);
    EXPECT_EQ(calls("cuEventCreate"), 0);
    EXPECT_EQ(standin().launch_count(), 0u);
  }
}

TEST_F(MelAutotune, DriverRefusalsComeFirstAndUnchanged) {
  struct Case {
    MelArgs args;
    std::string message;
  };
  const Case cases[] = {
      {{.bins = 8}, "mel: filterbank bins != n_fft/2+1"},
      {{.power = 3.0}, "mel: power must be 1 or 2"},
      {{.is_double = true, .power = 0.5}, "mel: power must be 1 or 2"},
      {{.batch = -1}, "mel: batch must be non-negative"},
      {{.length = 8}, "mel: signal length must exceed pad for reflect padding"},
      {{.length = 12, .center = false}, "mel: signal too short for n_fft"},
      {{.output = "db", .eps = std::nan("")}, "mel: eps must be finite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    standin().clear_log();
    try {
      tune(c.args);
      ADD_FAILURE() << "no refusal";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_EQ(calls("cuMemAlloc_v2"), 0);
    EXPECT_EQ(standin().launch_count(), 0u);
  }
  // A non-finite eps only matters to the dB output: the tuner goes on to its candidates.
  EXPECT_TRUE(tune({.n_fft = 8192, .is_double = true, .eps = std::nan("")}) == std::nullopt);
}

}  // namespace
}  // namespace wispen
