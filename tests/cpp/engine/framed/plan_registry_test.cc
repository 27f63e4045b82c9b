// Plan-table builders and the registry rules that Python cannot observe directly.
#include "engine/framed/plan_registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace wispen {
namespace {

// The band runs from the first to the last non-zero column, so row 0 keeps columns 2 to 4, with
// the zero at column 3 inside it.
TEST(SparseBands, SpanFromFirstToLastNonZeroWeight) {
  const double nan = std::nan("");
  const double weights[] = {0,   0, 0.5, 0, 0.25, 0,  //
                            0,   0, 0,   0, 0,    0,  //
                            nan, 1, 0,   0, 0,    0};
  const auto bands = sparse_bands_f64(weights, 3, 6);
  ASSERT_EQ(bands.size(), 3u);
  EXPECT_EQ(bands[0].lo, 2);
  EXPECT_EQ(bands[0].weights, (std::vector<double>{0.5, 0, 0.25}));
  // An all-zero row still gets an entry, with lo 0 and no weights, so band indices stay equal to
  // row indices.
  EXPECT_EQ(bands[1].lo, 0);
  EXPECT_TRUE(bands[1].weights.empty());
  // The NaN in column 0 does not count as a weight, so this band starts at column 1.
  EXPECT_EQ(bands[2].lo, 1);
  EXPECT_EQ(bands[2].weights, (std::vector<double>{1}));
  const auto fbands = sparse_bands_f32(weights, 3, 6);
  EXPECT_EQ(fbands[0].weights, (std::vector<float>{0.5f, 0.0f, 0.25f}));
  EXPECT_TRUE(sparse_bands_f64(weights, 0, 6).empty());
}

TEST(DctMatrix, OrthonormalRowsAndSineLifter) {
  const auto plain = dct_matrix_f64(2, 4, 0.0);
  // Row 0 is sqrt(1/4) and row 1 is sqrt(2/4)·cos(π(n + 0.5)/4), so row 1 starts with
  // 0.7071·0.9239 = 0.6533.
  const double want[] = {0.5, 0.5, 0.5, 0.5, 0.6532815, 0.2705981, -0.2705981, -0.6532815};
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(plain[i], want[i], 5e-8) << i;
  // A negative lifter leaves the table unlifted, with exactly the values that 0 gives.
  EXPECT_EQ(dct_matrix_f64(2, 4, -5.0), plain);
  const auto lifted = dct_matrix_f64(2, 4, 22.0);
  for (int k = 0; k < 2; ++k) {
    // A lifter of 22 scales row k by 1 + (22/2)·sin(π(k + 1)/22), about 2.565 for row 0 and 4.099
    // for row 1.
    const double lift = 1 + 11 * std::sin(std::numbers::pi * (k + 1) / 22);
    for (int n = 0; n < 4; ++n) EXPECT_NEAR(lifted[k * 4 + n], plain[k * 4 + n] * lift, 1e-15);
  }
  const auto f = dct_matrix_f32(2, 4, 22.0);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(f[i], static_cast<float>(lifted[i]));
}

// No registry object is passed around, so entries outlive the test that made them and a new test
// needs keys of its own.
TEST(Registry, FirstFillingRegistrationWins) {
  const double first[] = {1, 2, 3, 4}, second[] = {9, 9, 9, 9, 9, 9};
  mel_registry_fill("registry_test_first", 2, 2, first);
  mel_registry_fill("registry_test_first", 3, 2, second);
  const MelPlan& plan = mel_registry_lookup("registry_test_first");
  EXPECT_EQ(plan.n_bands, 2);
  EXPECT_EQ(plan.weights, (std::vector<double>{1, 2, 3, 4}));
}

TEST(Registry, UnfilledMelEntryIsFilledLater) {
  // Zero bands create an entry that lookup finds but do not fill it; null weights are accepted
  // here.
  mel_registry_fill("registry_test_late", 0, 5, nullptr);
  EXPECT_EQ(mel_registry_lookup("registry_test_late").n_bands, 0);
  EXPECT_THROW(cepstra_registry_fill("registry_test_late_c", "registry_test_late", 1, 0.0),
               std::invalid_argument);
  const double w[] = {1, 0, 0, 1};
  mel_registry_fill("registry_test_late", 2, 2, w);
  EXPECT_EQ(mel_registry_lookup("registry_test_late").n_bands, 2);
}

TEST(Registry, LookupOfUnknownKeyAndCepstraBounds) {
  try {
    mel_registry_lookup("registry_test_never");
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "invalid unordered_map<K, T> key");
  }
  std::vector<double> w(40 * 3, 0.5);
  mel_registry_fill("registry_test_40", 40, 3, w.data());
  // Both values lie just outside 1 to 40. Neither refused call may leave a filled entry, or the
  // registration of 40 below would lose to it.
  for (int bad : {0, 41}) {
    EXPECT_THROW(cepstra_registry_fill("registry_test_c40", "registry_test_40", bad, 22.0),
                 std::invalid_argument);
  }
  cepstra_registry_fill("registry_test_c40", "registry_test_40", 40, 22.0);
  const CepstraPlan& plan = cepstra_registry_lookup("registry_test_c40");
  EXPECT_EQ(plan.n_out, 40);
  EXPECT_EQ(plan.mel_key, "registry_test_40");
  EXPECT_EQ(plan.dct_f64.size(), 40u * 40u);
  EXPECT_EQ(plan.bands_f32.size(), 40u);
  // A later registration with a bad n_out still raises, with a good one changes nothing.
  EXPECT_THROW(cepstra_registry_fill("registry_test_c40", "registry_test_40", 0, 1.0),
               std::invalid_argument);
  cepstra_registry_fill("registry_test_c40", "registry_test_40", 2, 1.0);
  EXPECT_EQ(cepstra_registry_lookup("registry_test_c40").n_out, 40);
}

}  // namespace
}  // namespace wispen
