// Rader's algorithm: primitive roots, the plan cache, and the stage against the stage formula
// in long double on both of its routes (radix 16 for p = 17, inner transforms otherwise).

#include "engine/fft/generic/rader.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/fft/twiddles.h"
#include "engine/lane_reference.h"

namespace wispen {
namespace {

using test::LaneBlock;

// Covers the parts of Rader's algorithm from the bottom up: the generator search, the plan that
// stores the permutations and the transformed kernel, and the stage that uses them. A plan belongs
// to one prime and one direction, so check_stage() fetches a matching one for each run and
// compares single lanes with the stage formula.
TEST(Rader, SmallestPrimitiveRoot) {
  // For 7 the answer is 3, because 2³ = 8 leaves 1 and the powers of 2 reach only three residues.
  // The entries for 1 and 2 pin the result 2 for the smallest inputs.
  const std::pair<int, int> cases[] = {{17, 3}, {19, 2}, {23, 5}, {41, 6}, {97, 5},    {257, 3},
                                       {3, 2},  {2, 2},  {1, 2},  {7, 3},  {65537, 3}, {4051, 10}};
  for (auto [p, g] : cases) EXPECT_EQ(smallest_primitive_root(p), g) << "p=" << p;
}

TEST(Rader, PlanIsCachedPerPrimeAndDirection) {
  const RaderPlan<double>* fwd = rader_plan_f64(97, false);
  EXPECT_EQ(rader_plan_f64(97, false), fwd);
  const RaderPlan<double>* inv = rader_plan_f64(97, true);
  EXPECT_NE(inv, fwd);
  EXPECT_EQ(rader_plan_f64(97, false), fwd);  // after the slot moved on
  const RaderPlan<double>* from_thread = nullptr;
  // The temporary thread is joined in the same statement, so from_thread is set before it is
  // compared.
  std::thread([&] { from_thread = rader_plan_f64(97, false); }).join();
  EXPECT_EQ(from_thread, fwd);
  ASSERT_EQ(fwd->len, 96);
  EXPECT_EQ(fwd->perm[0], 1);
  EXPECT_EQ(fwd->perm[1], 5);
  EXPECT_EQ(fwd->inv_perm[0], 1);
  // perm holds powers of the generator 5 and inv_perm those of its inverse: 5 * 39 = 195 = 2 * 97
  // + 1, so inv_perm[1] is 39.
  for (int i = 1; i < 96; ++i) EXPECT_EQ(fwd->perm[i] * fwd->inv_perm[i] % 97, 1);
  EXPECT_EQ(fwd->radices, (std::vector<int>{16, 2, 3}));
  // Forward and inverse kernels are transforms of conjugate chirps: K_inv[k] = conj(K_fwd[−k]).
  for (int k = 0; k < 96; ++k) {
    // The outer % 96 keeps k = 0 at index 0 instead of reading one past the end.
    EXPECT_NEAR(inv->kernel_re[k], fwd->kernel_re[(96 - k) % 96], 1e-12);
    EXPECT_NEAR(inv->kernel_im[k], -fwd->kernel_im[(96 - k) % 96], 1e-12);
  }
  EXPECT_NE(rader_plan_f32(97, false), nullptr);
}

// The length is p * m * groups, so {17, 3, 2} runs on 102 points. The tolerance is a tenth of that
// for whole transforms, since only one stage adds rounding error.
template <class Real>
void check_stage(int p, int m, int groups) {
  const int n = p * m * groups;
  for (bool inverse : {false, true}) {
    auto src = LaneBlock<Real>::random(n, p * 100 + m);
    LaneBlock<Real> dst(n);
    AlignedVector<Real> aux;
    if constexpr (sizeof(Real) == 8) {
      rader_stage_f64(src.re.data(), src.im.data(), dst.re.data(), dst.im.data(), n, p, m,
                      twiddle_table(n).data(), n, inverse, rader_plan_f64(p, inverse), &aux);
    } else {
      rader_stage_f32(src.re.data(), src.im.data(), dst.re.data(), dst.im.data(), n, p, m,
                      twiddle_table(n).data(), n, inverse, rader_plan_f32(p, inverse), &aux);
    }
    for (int lane : {0, LaneBlock<Real>::kLanes - 1}) {
      auto want = test::reference_stage(src.lane(lane), p, m, inverse);
      auto got = dst.lane_values(lane);
      EXPECT_LT(test::relative_error(got.data(), want), test::tolerance<Real>() / 10)
          << "p=" << p << " m=" << m << " inverse=" << inverse;
    }
  }
}

TEST(Rader, StageMatchesFormula) {
  const int cases[][3] = {{17, 1, 1}, {17, 3, 2}, {19, 1, 1}, {23, 2, 2},
                          {29, 4, 1}, {37, 1, 3}, {97, 2, 1}, {257, 1, 1}};
  for (const auto& c : cases) {
    check_stage<double>(c[0], c[1], c[2]);
    check_stage<float>(c[0], c[1], c[2]);
  }
}

}  // namespace
}  // namespace wispen
