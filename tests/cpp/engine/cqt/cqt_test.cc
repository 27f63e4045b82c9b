// The constant-Q decimator against a direct evaluation of its definition (lengths where every
// output is guarded, where the interior form runs, and one-sample rows), its transpose by the
// dot-product identity and against the explicit transpose, and the complex constant-Q adjoint
// by the identity <A x, w> = <x, Aᴴ w> on plans with overlapping octaves of one level and
// frame lengths without the fast real-FFT path; the block walk's carry of straddling frames
// gives the bytes of recomputation with fewer frames produced.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include "common/thread_settings.h"
#include "engine/cqt/cqt_adjoint.h"
#include "engine/cqt/cqt_forward.h"
#include "engine/cqt/halve_signal.h"
#include "engine/framed/backproject.h"

namespace wispen {
namespace {

std::vector<double> normal_values(std::size_t count, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> dist;
  std::vector<double> v(count);
  for (double& x : v) x = dist(gen);
  return v;
}

template <class Real>
std::vector<Real> narrowed(const std::vector<double>& v) {
  return std::vector<Real>(v.begin(), v.end());
}

// y[b, j] = Σ_k h[k]·x[b, 2j + k − 32] over the centre and the odd taps, in long double.
std::vector<long double> halve_reference(const std::vector<double>& x, std::int64_t rows,
                                         std::int64_t L, const std::vector<double>& h) {
  const std::int64_t M = (L + 1) / 2;
  std::vector<long double> y(static_cast<std::size_t>(rows * M), 0.0L);
  for (std::int64_t b = 0; b < rows; ++b) {
    for (std::int64_t j = 0; j < M; ++j) {
      long double acc = 0;
      for (int k = 1; k <= 63; ++k) {
        if (k % 2 == 0 && k != 32) continue;
        const std::int64_t n = 2 * j + k - 32;
        if (n >= 0 && n < L) acc += static_cast<long double>(h[k]) * x[b * L + n];
      }
      y[b * M + j] = acc;
    }
  }
  return y;
}

template <class Real>
void decimator_matches_definition(double tolerance) {
  const std::vector<double> h = normal_values(65, 3);
  const std::vector<Real> hr = narrowed<Real>(h);
  for (std::int64_t L : {1, 2, 3, 32, 33, 34, 65, 66, 1001, 40000}) {
    const std::int64_t rows = 3, M = (L + 1) / 2;
    const std::vector<double> x = normal_values(static_cast<std::size_t>(rows * L), 5);
    const std::vector<Real> xr = narrowed<Real>(x);
    std::vector<Real> y(static_cast<std::size_t>(rows * M), Real(-7));
    halve_signal<Real>(xr.data(), rows, L, hr.data(), y.data());
    const auto want = halve_reference(narrowed<double>(std::vector<double>(xr.begin(), xr.end())),
                                      rows, L, std::vector<double>(hr.begin(), hr.end()));
    for (std::size_t i = 0; i < y.size(); ++i) {
      ASSERT_NEAR(static_cast<double>(y[i]), static_cast<double>(want[i]), tolerance)
          << "L=" << L << " i=" << i;
    }
    // The transpose: <H x, g> = <x, Hᵀ g>, and every element of dx is assigned.
    const std::vector<Real> g = narrowed<Real>(normal_values(y.size(), 9));
    std::vector<Real> dx(static_cast<std::size_t>(rows * L), Real(1e30));
    halve_signal_adjoint<Real>(g.data(), rows, L, hr.data(), dx.data());
    long double lhs = 0, rhs = 0;
    for (std::size_t i = 0; i < y.size(); ++i) lhs += static_cast<long double>(y[i]) * g[i];
    for (std::size_t i = 0; i < dx.size(); ++i) rhs += static_cast<long double>(xr[i]) * dx[i];
    EXPECT_NEAR(static_cast<double>(lhs), static_cast<double>(rhs),
                tolerance * std::sqrt(static_cast<double>(y.size())) * 10)
        << "L=" << L;
  }
}

TEST(HalveSignal, DoubleMatchesDefinitionAndTranspose) {
  decimator_matches_definition<double>(1e-13);
}
TEST(HalveSignal, FloatMatchesDefinitionAndTranspose) {
  decimator_matches_definition<float>(2e-5);
}

TEST(HalveSignal, OneSampleRowKeepsTheCentreTap) {
  const std::vector<double> h = normal_values(65, 1);
  const double x = 0.75;
  double y = 0;
  halve_signal<double>(&x, 1, 1, h.data(), &y);
  EXPECT_EQ(y, h[32] * x);
}

// A plan: per octave its level, hop, n_fft, bin0 and rows with random weights on a band.
struct TestOctave {
  std::int32_t level, hop, n_fft, bin0, rows;
};

struct TestPlan {
  std::vector<std::vector<double>> re, im;
  std::vector<std::vector<std::int32_t>> lo, hi;
  std::vector<CqtOctaveBank<double>> banks;
  std::vector<double> taps = normal_values(65, 21);

  explicit TestPlan(const std::vector<TestOctave>& octaves) {
    unsigned seed = 100;
    for (const TestOctave& o : octaves) {
      const std::int32_t nb = o.n_fft / 2 + 1;
      re.push_back(normal_values(static_cast<std::size_t>(o.rows * nb), seed++));
      im.push_back(normal_values(static_cast<std::size_t>(o.rows * nb), seed++));
      lo.emplace_back();
      hi.emplace_back();
      for (std::int32_t r = 0; r < o.rows; ++r) {
        lo.back().push_back(r % 3);
        hi.back().push_back(nb - 1 - r % 2);
      }
    }
    for (std::size_t i = 0; i < octaves.size(); ++i) {
      const TestOctave& o = octaves[i];
      banks.push_back({o.level, o.hop, o.n_fft, o.bin0, o.rows, re[i].data(), im[i].data(),
                       lo[i].data(), hi[i].data()});
    }
  }
};

TEST(CqtAdjoint, ComplexAdjointIdentityWithOverlapsAndSlowLengths) {
  // Level 0 carries two octaves that share bins 2 and 3; level 1 has an odd frame length and
  // level 2 none (it is only decimated through).
  const std::vector<TestOctave> octaves = {
      {0, 20, 40, 0, 4}, {0, 20, 30, 2, 3}, {1, 10, 45, 5, 2}, {3, 3, 16, 7, 2}};
  const TestPlan plan(octaves);
  const CqtCascade<double> cascade{4, plan.banks, plan.taps.data()};
  const std::int32_t n_bins = 9;
  for (std::int64_t L : {1, 37, 900}) {
    const std::int64_t B = 2, frames = L / 20 + 1;
    const std::vector<double> x = normal_values(static_cast<std::size_t>(B * L), 31);
    std::vector<double> Ax(static_cast<std::size_t>(2 * B * n_bins * frames), 1e30);
    cqt_kernel<double>(x.data(), B, L, cascade, frames, n_bins, OutputKind::kComplex, 1e-10,
                       Ax.data());
    const std::vector<double> w = normal_values(Ax.size(), 41);
    std::vector<double> Aw(static_cast<std::size_t>(B * L), 1e30);
    cqt_adjoint_kernel<double>(x.data(), w.data(), B, L, cascade, n_bins, frames,
                               OutputKind::kComplex, 1e-10, Aw.data());
    long double lhs = 0, rhs = 0, size = 0;
    for (std::size_t i = 0; i < Ax.size(); ++i) {
      lhs += static_cast<long double>(Ax[i]) * w[i];
      size += std::fabs(Ax[i] * w[i]);
    }
    for (std::size_t i = 0; i < Aw.size(); ++i) rhs += static_cast<long double>(x[i]) * Aw[i];
    EXPECT_NEAR(static_cast<double>(lhs), static_cast<double>(rhs),
                1e-12 * static_cast<double>(size) + 1e-300)
        << "L=" << L;
  }
}

// Spectrum gradients that depend only on (row, frame, bin).
void fixed_gradients(std::int64_t b, std::int64_t f, std::int32_t count, std::int32_t bins,
                     std::complex<double>* d) {
  for (std::int32_t r = 0; r < count; ++r) {
    for (std::int32_t k = 0; k < bins; ++k) {
      const double u = std::sin(0.37 * static_cast<double>(b * 7919 + (f + r) * 131 + k));
      d[r * bins + k] = {u, std::cos(1.3 * u + k)};
    }
  }
}

TEST(FrameBlockWalk, CarryGivesTheBytesOfRecomputation) {
  // One thread runs every block of a row in one task, so straddling frames are carried.
  const std::int32_t saved = thread_setting.load();
  thread_setting.store(1);
  for (const auto& [n_fft, hop] : {std::pair{64, 8}, {256, 32}, {64, 100}}) {
    const std::int32_t bins = n_fft / 2 + 1;
    const std::int64_t batch = 2, frames = 3000;
    const std::int64_t padded = (frames - 1) * hop + n_fft;
    std::vector<double> sums[2];
    std::atomic<std::int64_t> produced[2] = {0, 0};
    for (int carry = 0; carry < 2; ++carry) {
      sums[carry].assign(static_cast<std::size_t>(batch * padded), 0.0);
      const SpectrumGradient<double> produce =
          [&, carry](std::int64_t b, std::int64_t f, std::int32_t count, std::complex<double>* d) {
            produced[carry] += count;
            fixed_gradients(b, f, count, bins, d);
          };
      const BlockGradient<double> keep = [&, carry](std::int64_t b, std::int64_t s0,
                                                    std::int64_t s1, const double* acc) {
        std::copy(acc, acc + (s1 - s0), sums[carry].data() + b * padded + s0);
      };
      overlap_add_frame_gradients<double>(batch, frames, nullptr, n_fft, hop, produce, keep,
                                          carry == 1);
    }
    EXPECT_EQ(sums[0], sums[1]) << "n_fft=" << n_fft << " hop=" << hop;
    if (hop < n_fft) {
      EXPECT_LT(produced[1].load(), produced[0].load());
      EXPECT_EQ(produced[1].load(), batch * frames);
    } else {
      EXPECT_EQ(produced[1].load(), produced[0].load());
    }
  }
  thread_setting.store(saved);
}

}  // namespace
}  // namespace wispen
