// Spectral centroid, bandwidth, flatness and rolloff of each row, and their gradients.
//
// Sums of the forward: S0 = sum x_k and sum k x_k in 4 (double) or 8 (float) lane accumulators,
// k carried in the lanes and products taken by fused multiply-add; lanes combine as
// (l0 + l2) + (l1 + l3) (float lanes first fold l + 4 into l); bins after the last full block
// follow one by one. The float flatness takes its logarithms eight at a time with lane_logf.
// The adjoints sum S0 and S1 in plain bin order.
#include "engine/features/spectral_stats.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "common/parallel_loops.h"
#include "common/thread_settings.h"
#include "common/work_split.h"
#include "engine/simd/cephes_log8.h"

namespace wispen {
namespace {

template <typename Real>
constexpr int kLanes = sizeof(Real) == 8 ? 4 : 8;

// An absolute floor on the row sum S0, not one relative to the signal: centroid and bandwidth
// divide by max(S0, 1e-10), so a row of zeros gives 0 instead of 0 / 0.
template <typename Real>
constexpr Real kEps = static_cast<Real>(1e-10);

// Float lanes are folded in half first, so both precisions end in the same four-way pattern.
// Changing the grouping changes the last bits of the sums.
template <typename Real>
Real combine_lanes(const Real* l) {
  if constexpr (kLanes<Real> == 8) {
    const Real a0 = l[0] + l[4], a1 = l[1] + l[5], a2 = l[2] + l[6], a3 = l[3] + l[7];
    return (a0 + a2) + (a1 + a3);
  } else {
    return (l[0] + l[2]) + (l[1] + l[3]);
  }
}

template <typename Real>
struct MomentSums {
  Real s0;
  Real s1;
};

// (S0, fstep * sum k x_k) in the blocked order.
template <typename Real>
MomentSums<Real> moment_sums(const Real* x, std::int32_t n, Real fstep) {
  constexpr int W = kLanes<Real>;
  Real s0[W] = {}, sk[W] = {}, k[W];
  for (int l = 0; l < W; ++l) k[l] = static_cast<Real>(l);
  // Bins below full go through the lanes and the rest one by one: with n = 10, float takes one
  // block of 8 and double two blocks of 4, and both leave bins 8 and 9 to the tail.
  const std::int32_t full = n / W * W;
  for (std::int32_t j = 0; j < full; j += W) {
    for (int l = 0; l < W; ++l) {
      s0[l] += x[j + l];
      sk[l] = std::fma(k[l], x[j + l], sk[l]);
      // Lane l holds the bin index itself, l, l + W, l + 2W and so on, so no integer is converted
      // inside the loop.
      k[l] += static_cast<Real>(W);
    }
  }
  Real a = combine_lanes(s0), b = combine_lanes(sk);
  for (std::int32_t j = full; j < n; ++j) {
    a += x[j];
    b = std::fma(static_cast<Real>(j), x[j], b);
  }
  // The step multiplies the finished sum once. moment_adjoint_row multiplies it into each term
  // instead, so its S1 may differ from this one in the last bits.
  return {a, fstep * b};
}

// sum (k fstep - c)^2 x_k in the blocked order.
template <typename Real>
Real centred_moment2(const Real* x, std::int32_t n, Real fstep, Real c) {
  constexpr int W = kLanes<Real>;
  Real acc[W] = {}, k[W];
  for (int l = 0; l < W; ++l) k[l] = static_cast<Real>(l);
  const std::int32_t full = n / W * W;
  for (std::int32_t j = 0; j < full; j += W) {
    for (int l = 0; l < W; ++l) {
      // The fused form rounds k * fstep - c once. The tail below uses the same expression, so a
      // bin's deviation does not depend on which loop handles it.
      const Real d = std::fma(k[l], fstep, -c);
      acc[l] = std::fma(d * d, x[j + l], acc[l]);
      k[l] += static_cast<Real>(W);
    }
  }
  Real m = combine_lanes(acc);
  for (std::int32_t j = full; j < n; ++j) {
    const Real d = std::fma(static_cast<Real>(j), fstep, -c);
    m = std::fma(d * d, x[j], m);
  }
  return m;
}

// The square of v, but at least amin. A NaN square fails the comparison and so also yields amin.
template <typename Real>
Real floored_power(Real v, Real amin) {
  const Real p = v * v;
  return p > amin ? p : amin;
}

// The Cephes single-precision logarithm: mantissa reduced to [sqrt(1/2), sqrt(2)) with the
// exponent adjusted, a degree-8 polynomial, ln 2 applied as 0.693359375 - 2.12194440e-4.
// Branch-free so that a block of eight vectorises; valid for positive normal finite v.
inline float log_polynomial(float v) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
  // The bias is 126 rather than 127 because the mantissa is scaled to [0.5, 1). For v = 1 the
  // field is 127, so e = 1 and m = 0.5; the step below then makes e = 0 and m = 0, and the
  // logarithm is exactly 0.
  int e = static_cast<int>((bits >> 23) & 0xff) - 126;
  float m = std::bit_cast<float>((bits & 0x807fffffu) | 0x3f000000u);  // [0.5, 1)
  const bool low = m < 0.707106781186547524f;
  e -= low ? 1 : 0;
  // Doubling a low mantissa matches the decrement of e above. Subtracting 1 centres the argument
  // on 0, where the polynomial is accurate.
  m = (low ? m + m : m) - 1.0f;
  const float z = m * m;
  float y = std::fma(m, 7.0376836292e-2f, -1.1514610310e-1f);
  y = std::fma(y, m, 1.1676998740e-1f);
  y = std::fma(y, m, -1.2420140846e-1f);
  y = std::fma(y, m, 1.4249322787e-1f);
  y = std::fma(y, m, -1.6668057665e-1f);
  y = std::fma(y, m, 2.0000714765e-1f);
  y = std::fma(y, m, -2.4999993993e-1f);
  y = std::fma(y, m, 3.3333331174e-1f);
  const float fe = static_cast<float>(e);
  y = y * m * z;
  // The small part of e ln 2 joins the polynomial first and the large part comes last, so the
  // low-order terms are not lost against the big one.
  y = std::fma(fe, -2.12194440e-4f, y);
  y = std::fma(-0.5f, z, y);
  return std::fma(fe, 0.693359375f, m + y);
}

// True for the values the polynomial handles: positive, normal and finite.
inline bool log_polynomial_covers(float v) {
  // NaN fails both comparisons and is therefore not covered.
  return v >= std::numeric_limits<float>::min() && v <= std::numeric_limits<float>::max();
}

// Sum of the floored powers (a) and sum of their logarithms (l) of one row.
struct FlatnessSums {
  float a;
  float l;
};

// (sum P_k, sum ln P_k) of the float flatness: eight lanes, then the tail with logf.
FlatnessSums flatness_sums_f32(const float* x, std::int32_t n, float amin) {
  float a[8] = {}, l[8] = {};
  const std::int32_t full = n / 8 * 8;
  if (!simd::floored_power_log_sums8(x, full / 8, amin, a, l)) [[unlikely]] {
    // Zero, negative, subnormal, infinite or NaN powers take the library logarithm, as the
    // tail does, so the result does not depend on where such a bin falls.
    for (int q = 0; q < 8; ++q) a[q] = l[q] = 0;
    for (std::int32_t j = 0; j < full; j += 8) {
      float p[8], lg[8];
      for (int q = 0; q < 8; ++q) p[q] = floored_power(x[j + q], amin);
      // All eight logarithms are computed first, then the lanes the polynomial does not cover are
      // overwritten with the library value.
      simd::cephes_log8(p, lg);
      for (int q = 0; q < 8; ++q) {
        if (!log_polynomial_covers(p[q])) lg[q] = std::log(p[q]);
        a[q] += p[q];
        l[q] += lg[q];
      }
    }
  }
  FlatnessSums s{combine_lanes(a), combine_lanes(l)};
  for (std::int32_t j = full; j < n; ++j) {
    const float p = floored_power(x[j], amin);
    s.a += p;
    s.l += std::log(p);
  }
  return s;
}

// Geometric mean of the floored powers over their arithmetic mean. For x = (1, 2) the powers are 1
// and 4, the means 2 and 2.5, and the flatness 0.8. Double sums in plain bin order, while float
// uses the lanes.
template <typename Real>
Real flatness_row(const Real* x, std::int32_t n, Real amin) {
  if constexpr (sizeof(Real) == 8) {
    double a = 0, l = 0;
    for (std::int32_t k = 0; k < n; ++k) {
      const double p = floored_power(x[k], amin);
      a += p;
      l += std::log(p);
    }
    return std::exp(l / n) * n / a;
  } else {
    const FlatnessSums s = flatness_sums_f32(x, n, amin);
    const float inv = 1.0f / static_cast<float>(n);
    return std::exp(inv * s.l) / (inv * s.a);
  }
}

// A NaN exponent counts as 2, so the bandwidth then takes the squared-deviation branch.
template <typename Real>
bool is_p2(Real p) {
  return p == Real(2) || std::isnan(p);
}

template <typename Real>
Real statistic_row(const Real* x, std::int32_t n, const SpectralParams<Real>& prm) {
  // Flatness works on powers and needs no moments, so it leaves before they are summed.
  if (prm.stat == SpectralStat::kFlatness) return flatness_row(x, n, prm.amin);
  const MomentSums<Real> m = moment_sums(x, n, prm.fstep);
  // A NaN sum fails the comparison too and is replaced by the floor.
  const Real D = m.s0 > kEps<Real> ? m.s0 : kEps<Real>;
  switch (prm.stat) {
    case SpectralStat::kCentroid:
      return m.s1 / D;
    case SpectralStat::kBandwidth: {
      const Real c = m.s1 / D;
      if (is_p2(prm.p)) return std::sqrt(centred_moment2(x, n, prm.fstep, c) / D);
      Real M = 0;
      for (std::int32_t k = 0; k < n; ++k) {
        M += std::pow(std::abs(static_cast<Real>(k) * prm.fstep - c), prm.p) * x[k];
      }
      return std::pow(M / D, Real(1) / prm.p);
    }
    default: {
      // The threshold uses the unfloored sum, so a row of zeros has theta = 0 and stops at bin 0.
      // For x = (1, 2, 3, 4) and roll = 0.85, theta is 8.5, the running sums are 1, 3, 6, 10, and
      // the result is 3 fstep.
      const Real theta = m.s0 * prm.roll;
      Real sum = 0;
      for (std::int32_t k = 0; k < n; ++k) {
        sum += x[k];
        if (sum >= theta) return static_cast<Real>(k) * prm.fstep;
      }
      // Reached when the running sum never meets theta, as with NaN, or when roll is near 1 and
      // this plain-order sum rounds below the blocked one.
      return static_cast<Real>(n - 1) * prm.fstep;
    }
  }
}

// With G the geometric and Abar the arithmetic mean, the derivative of G / Abar is 2 G x_k / (n
// Abar) * (1 / p_k - 1 / Abar). For x = (1, 2) and gamma = 1 this gives (0.48, -0.24); scaling the
// row leaves the flatness unchanged, so x · grad is 0.
template <typename Real>
void flatness_adjoint_row(const Real* x, std::int32_t n, Real amin, Real gamma, Real* grad) {
  Real A = 0, L = 0;
  if constexpr (sizeof(Real) == 8) {
    for (std::int32_t k = 0; k < n; ++k) {
      const Real p = floored_power(x[k], amin);
      A += p;
      L += std::log(p);
    }
  } else {
    const FlatnessSums s = flatness_sums_f32(x, n, amin);
    A = s.a;
    L = s.l;
  }
  const Real inv = Real(1) / static_cast<Real>(n);
  const Real Abar = A * inv;
  const Real G = std::exp(L * inv);
  // This is 2 gamma G, the 2 coming from the derivative of x_k squared.
  const Real w = std::fma(gamma, G, G * gamma);
  const Real s = w / (Abar * static_cast<Real>(n));
  for (std::int32_t k = 0; k < n; ++k) {
    const Real sq = x[k] * x[k];
    const Real p = sq > amin ? sq : amin;
    // A bin below the floor contributes the constant amin and gets no gradient; a bin exactly at
    // the floor still gets one.
    grad[k] = sq < amin ? Real(0) : (Real(1) / p - Real(1) / Abar) * s * x[k];
  }
}

// Gradient of the centroid or the bandwidth. Rolloff has no branch here and would run into the
// bandwidth formula, so callers must not pass it.
template <typename Real>
void moment_adjoint_row(const Real* x, std::int32_t n, const SpectralParams<Real>& prm, Real gamma,
                        Real* grad) {
  const Real fstep = prm.fstep;
  Real S0 = 0, S1 = 0;
  for (std::int32_t k = 0; k < n; ++k) {
    S0 += x[k];
    S1 += static_cast<Real>(k) * fstep * x[k];
  }
  // Under the floor D is a constant, so the terms from differentiating D must vanish: ct and bt
  // become 0, while c and beta keep their values for the deviations and the outer power.
  const bool floored = !(S0 >= kEps<Real>);
  const Real D = S0 > kEps<Real> ? S0 : kEps<Real>;
  const Real c = S1 / D;
  const Real ct = floored ? Real(0) : c;
  const Real invD = Real(1) / D;
  if (prm.stat == SpectralStat::kCentroid) {
    for (std::int32_t k = 0; k < n; ++k) {
      // For x = (1, 1, 2) and fstep = 1, c is 1.25 and D is 4, giving (-0.3125, -0.0625, 0.1875)
      // times gamma.
      grad[k] = ((static_cast<Real>(k) * fstep - ct) * gamma) * invD;
    }
    return;
  }
  const Real p = prm.p;
  const bool p2 = is_p2(p);
  // M is the sum of |d|^p x_k and Q is minus its derivative with respect to c. Q is needed because
  // each bin also moves the centroid that all deviations are measured from.
  Real M = 0, Q = 0;
  for (std::int32_t k = 0; k < n; ++k) {
    const Real d = static_cast<Real>(k) * fstep - c;
    if (p2) {
      M += x[k] * d * d;
      Q += (x[k] + x[k]) * d;
    } else {
      const Real s = d > 0 ? Real(1) : (d < 0 ? Real(-1) : Real(0));
      M += std::pow(std::abs(d), p) * x[k];
      Q += std::pow(std::abs(d), p - 1) * x[k] * (p * s);
    }
  }
  const Real beta = M / D;
  const Real bt = floored ? Real(0) : beta;
  // The bandwidth is beta^(1/p), whose derivative is beta^((1-p)/p) / p; h carries that factor and
  // gamma.
  const Real F = p2 ? Real(1) / std::sqrt(beta) : std::pow(beta, (Real(1) - p) / p);
  const Real h = (gamma / p) * F;
  for (std::int32_t k = 0; k < n; ++k) {
    const Real d = static_cast<Real>(k) * fstep - c;
    const Real t = p2 ? d * d : std::pow(std::abs(d), p);
    // Three effects of x_k: its own deviation term t, the shift of the centroid through Q, and the
    // growth of the divisor through bt.
    grad[k] = ((t - ((static_cast<Real>(k) * fstep - ct) * invD) * Q) - bt) * h * invD;
  }
}

std::int32_t threads() {
  return effective_thread_count();
}

}  // namespace

float lane_logf(float v) {
  if (!log_polynomial_covers(v)) return std::log(v);
  return log_polynomial(v);
}

template <typename Real>
void spectral_plane(const Real* x, std::int64_t rows, std::int32_t bins,
                    const SpectralParams<Real>& params, Real* out) {
  parallel_for_range(rows, chunk_rows(bins, rows, 1), threads(),
                     [&](std::int64_t begin, std::int64_t end) {
                       for (std::int64_t i = begin; i < end; ++i) {
                         // Each row writes only its own output, so the split among threads cannot
                         // alter a value. The 64-bit i keeps i * bins in 64-bit arithmetic.
                         out[i] = statistic_row(x + i * bins, bins, params);
                       }
                     });
}

template <typename Real>
void spectral_plane_adjoint(const Real* g, const Real* x, std::int64_t rows, std::int32_t bins,
                            const SpectralParams<Real>& params, Real* grad) {
  parallel_for_range(
      rows, chunk_rows(bins, rows, 1), threads(), [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t i = begin; i < end; ++i) {
          if (params.stat == SpectralStat::kFlatness) {
            // The row's gradient is assigned, not accumulated, so grad needs no clearing
            // beforehand.
            flatness_adjoint_row(x + i * bins, bins, params.amin, g[i], grad + i * bins);
          } else {
            moment_adjoint_row(x + i * bins, bins, params, g[i], grad + i * bins);
          }
        }
      });
}

// The template bodies live in this .cc, so only the types instantiated here link from elsewhere.
template void spectral_plane<float>(const float*, std::int64_t, std::int32_t,
                                    const SpectralParams<float>&, float*);
template void spectral_plane<double>(const double*, std::int64_t, std::int32_t,
                                     const SpectralParams<double>&, double*);
template void spectral_plane_adjoint<float>(const float*, const float*, std::int64_t, std::int32_t,
                                            const SpectralParams<float>&, float*);
template void spectral_plane_adjoint<double>(const double*, const double*, std::int64_t,
                                             std::int32_t, const SpectralParams<double>&, double*);

}  // namespace wispen
