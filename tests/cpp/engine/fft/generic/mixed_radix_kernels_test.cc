// The fixed-radix lane kernels against the stage formula evaluated in long double, for every
// radix, both directions and precisions, first stages and twiddled stages; plus the extras of
// the radix-16 kernel that Rader's algorithm uses.

#include "engine/fft/generic/mixed_radix_kernels.h"

#include <gtest/gtest.h>

#include "engine/lane_reference.h"

namespace wispen {
namespace {

using test::cld;
using test::LaneBlock;

void radix16(const double* a, const double* b, double* c, double* d, int n, int m,
             const std::complex<double>* tw, int ntw, bool inv, const double* pr = nullptr,
             const double* pi = nullptr, const int* gather = nullptr) {
  lane_radix16_stage_f64(a, b, c, d, n, m, tw, ntw, inv, pr, pi, gather);
}
void radix16(const float* a, const float* b, float* c, float* d, int n, int m,
             const std::complex<double>* tw, int ntw, bool inv, const float* pr = nullptr,
             const float* pi = nullptr, const int* gather = nullptr) {
  lane_radix16_stage_f32(a, b, c, d, n, m, tw, ntw, inv, pr, pi, gather);
}

// (n, span) shapes per radix p: a first stage of one group, a twiddled stage of several
// groups, and a last stage (one group, span n/p).
template <class Real>
void check_radix(int p) {
  const int shapes[][2] = {{p, 1}, {p * 3, 1}, {p * 6, 2}, {p * 5, 5}, {p * 12, 4}};
  for (const auto& shape : shapes) {
    const int n = shape[0], m = shape[1];
    for (bool inverse : {false, true}) {
      auto src = LaneBlock<Real>::random(n, 7 * n + m);
      LaneBlock<Real> dst(n);
      auto tw = test::reference_twiddles(n);
      if (p == 16) {
        radix16(src.re.data(), src.im.data(), dst.re.data(), dst.im.data(), n, m, tw.data(), n,
                inverse);
      } else {
        lane_stage_kernel<Real>(p)(src.re.data(), src.im.data(), dst.re.data(), dst.im.data(), n, m,
                                   tw.data(), n, inverse);
      }
      for (int lane : {0, 5, LaneBlock<Real>::kLanes - 1}) {
        auto want = test::reference_stage(src.lane(lane), p, m, inverse);
        auto got = dst.lane_values(lane);
        EXPECT_LT(test::relative_error(got.data(), want), test::tolerance<Real>() / 10)
            << "p=" << p << " n=" << n << " span=" << m << " inverse=" << inverse
            << " lane=" << lane;
      }
    }
  }
}

class LaneKernel : public ::testing::TestWithParam<int> {};

TEST_P(LaneKernel, MatchesStageFormulaDouble) {
  check_radix<double>(GetParam());
}
TEST_P(LaneKernel, MatchesStageFormulaFloat) {
  check_radix<float>(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Radices, LaneKernel, ::testing::Values(2, 3, 4, 5, 7, 9, 11, 13, 16, 25));

// Exactly the fixed radices have a stage kernel; 16 (with its extras) and the primes of the
// Rader and direct stages have none.
TEST(LaneKernel, FixedRadicesOnly) {
  for (int p : kLaneStageRadices) {
    EXPECT_NE(lane_stage_kernel<double>(p), nullptr) << p;
    EXPECT_NE(lane_stage_kernel<float>(p), nullptr) << p;
  }
  for (int p : {0, 1, 6, 8, 16, 17, 19, 49}) {
    EXPECT_EQ(lane_stage_kernel<double>(p), nullptr) << p;
    EXPECT_EQ(lane_stage_kernel<float>(p), nullptr) << p;
  }
  EXPECT_NE(lane_stage_kernel<double>(3), lane_stage_kernel<double>(5));
}

// Radix 16 with the gather and pre-factor extras, alone and together, at a twiddled span.
template <class Real>
void check_radix16_extras() {
  const int n = 64, m = 2;
  const int gather[16] = {1, 3, 9, 10, 13, 5, 15, 11, 16 - 16, 14, 8, 7, 4, 12, 2, 6};
  Real pre_re[16], pre_im[16];
  std::vector<cld> pre(16);
  for (int r = 0; r < 16; ++r) {
    pre_re[r] = Real(std::cos(0.3 * r + 0.1)), pre_im[r] = Real(std::sin(0.7 * r - 0.2));
    pre[r] = cld(pre_re[r], pre_im[r]);
  }
  auto tw = test::reference_twiddles(n);
  auto src = LaneBlock<Real>::random(n, 99);
  for (int mode = 0; mode < 3; ++mode) {
    const bool use_gather = mode != 1, use_pre = mode != 0;
    LaneBlock<Real> dst(n);
    radix16(src.re.data(), src.im.data(), dst.re.data(), dst.im.data(), n, m, tw.data(), n,
            mode == 2, use_pre ? pre_re : nullptr, use_pre ? pre_im : nullptr,
            use_gather ? gather : nullptr);
    auto want = test::reference_stage(src.lane(3), 16, m, mode == 2, use_pre ? &pre : nullptr,
                                      use_gather ? gather : nullptr);
    auto got = dst.lane_values(3);
    EXPECT_LT(test::relative_error(got.data(), want), test::tolerance<Real>() / 10)
        << "mode " << mode;
  }
}

TEST(LaneKernel, Radix16ExtrasDouble) {
  check_radix16_extras<double>();
}
TEST(LaneKernel, Radix16ExtrasFloat) {
  check_radix16_extras<float>();
}

// The butterfly functions of 7, 11 and 13 on one staged position.
TEST(LaneKernel, PrimeButterflyFunctions) {
  for (int p : {7, 11, 13}) {
    for (double sign : {1.0, -1.0}) {
      auto in = LaneBlock<double>::random(p, p);
      std::vector<double> staged(2 * 8 * p), out(2 * 8 * p);
      LaneBlock<double> got(p);
      if (p == 7) {
        lane_dft7_f64(in.re.data(), in.im.data(), got.re.data(), got.im.data(), sign);
      } else {
        for (int r = 0; r < p; ++r) {
          for (int j = 0; j < 8; ++j) {
            staged[16 * r + j] = in.re[8 * r + j], staged[16 * r + 8 + j] = in.im[8 * r + j];
          }
        }
        (p == 11 ? lane_dft11_f64 : lane_dft13_f64)(staged.data(), out.data(), sign);
        for (int r = 0; r < p; ++r) {
          for (int j = 0; j < 8; ++j) {
            got.re[8 * r + j] = out[16 * r + j], got.im[8 * r + j] = out[16 * r + 8 + j];
          }
        }
      }
      auto want = test::direct_dft(in.lane(6), sign > 0 ? -1 : 1);
      auto values = got.lane_values(6);
      EXPECT_LT(test::relative_error(values.data(), want), 1e-14) << "p=" << p;
    }
  }
}

}  // namespace
}  // namespace wispen
