// Radix lists and the cached plans of the planned transform. Angles are formed in double in a
// fixed order (j·σ2π, times k, times the stage's reciprocal 1/(p·m)) so that the forward and
// inverse plans hold exactly mirrored values; float plans round each double result.
#include "engine/fft/planned/plan.h"

#include <cmath>
#include <initializer_list>
#include <memory>

#include "engine/base/table_cache.h"

namespace wispen {
namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr int kOddPrimes[] = {3, 5, 7, 11, 13};

int prime_slot(int p) {
  switch (p) {
    case 3:
      return 0;
    case 5:
      return 1;
    case 7:
      return 2;
    case 11:
      return 3;
    default:
      return 4;
  }
}

void append_repeated(std::vector<int>& list, int radix, int count) {
  for (int i = 0; i < count; ++i) list.push_back(radix);
}

}  // namespace

std::vector<int> plan_radices(int n) {
  std::vector<int> list;
  if (n < 1) return list;
  int twos = 0;
  for (int r = n; r % 2 == 0; r /= 2) ++twos;
  int r = n;
  int count[5] = {0, 0, 0, 0, 0};
  if (twos % 2 == 1 && twos >= 5) {
    list.push_back(8);
    r /= 8;
  }
  while (r % 4 == 0) {
    list.push_back(4);
    r /= 4;
  }
  while (r % 2 == 0) {
    list.push_back(2);
    r /= 2;
  }
  for (int p : kOddPrimes) {
    while (r % p == 0) {
      list.push_back(p);
      ++count[prime_slot(p)];
      r /= p;
    }
  }
  if (twos >= 2) return list;

  // Odd n or twice an odd number: lead with a pair of equal radices or the largest prime, so
  // the first pass can be a fused 9-, 25- or 49-point pass or the widest butterfly.
  int square = 0;
  for (int p : {7, 5, 3}) {
    if (count[prime_slot(p)] >= 2) {
      square = p;
      break;
    }
  }
  int big = 0;
  for (int p : {13, 11, 7, 5}) {
    if (count[prime_slot(p)] >= 1) {
      big = p;
      break;
    }
  }
  std::vector<int> rebuilt;
  if (square != 0 && square * square >= big) {
    append_repeated(rebuilt, square, count[prime_slot(square)]);
    for (int p : {3, 5, 7}) {
      if (p != square) append_repeated(rebuilt, p, count[prime_slot(p)]);
    }
    append_repeated(rebuilt, 11, count[prime_slot(11)]);
    append_repeated(rebuilt, 13, count[prime_slot(13)]);
  } else if (big != 0) {
    rebuilt.push_back(big);
    for (int p : kOddPrimes) {
      append_repeated(rebuilt, p, count[prime_slot(p)] - (p == big ? 1 : 0));
    }
  } else {
    return list;
  }
  if (twos == 1) rebuilt.push_back(2);
  return rebuilt;
}

template <class Real>
FftPlan<Real> build_fft_plan(int n, bool inverse) {
  FftPlan<Real> plan;
  for (int p : plan_radices(n)) plan.radices.push_back(p);
  const double signed_two_pi = inverse ? kTwoPi : -kTwoPi;
  int m = 1;
  for (std::size_t s = 0; s < plan.radices.size(); ++s) {
    const int p = plan.radices[s];
    plan.tw_dup_offsets.push_back(static_cast<std::int64_t>(plan.tw_dup.size()));
    plan.tw_cplx_offsets.push_back(static_cast<std::int64_t>(plan.tw_cplx.size()));
    plan.root_offsets.push_back(static_cast<std::int64_t>(plan.root_cos.size()));
    const double root_step = 1.0 / p;
    for (int q = 0; q < p; ++q) {
      const double theta = (q * signed_two_pi) * root_step;
      plan.root_cos.push_back(static_cast<Real>(std::cos(theta)));
      plan.root_sin.push_back(static_cast<Real>(std::sin(theta)));
    }
    if (s >= 1) {
      const double reciprocal = 1.0 / static_cast<std::int32_t>(p * m);
      for (int j = 1; j < p; ++j) {
        const double base = j * signed_two_pi;
        if (p == 2 || p == 4) {
          for (int k = 0; k < m; ++k) {
            const double theta = (k * base) * reciprocal;
            plan.tw_cplx.push_back(static_cast<Real>(std::cos(theta)));
            plan.tw_cplx.push_back(static_cast<Real>(std::sin(theta)));
          }
        }
        for (int k = 0; k < m; ++k) {
          const Real c = static_cast<Real>(std::cos((k * base) * reciprocal));
          plan.tw_dup.push_back(c);
          plan.tw_dup.push_back(c);
        }
        for (int k = 0; k < m; ++k) {
          const Real sn = static_cast<Real>(std::sin((k * base) * reciprocal));
          plan.tw_dup.push_back(sn);
          plan.tw_dup.push_back(sn);
        }
      }
    }
    m *= p;
  }
  return plan;
}

template FftPlan<double> build_fft_plan<double>(int, bool);
template FftPlan<float> build_fft_plan<float>(int, bool);

namespace {

template <class Real>
const FftPlan<Real>* cached_plan(int n, bool inverse) {
  using Cache = TableCache<std::uint64_t, FftPlan<Real>>;
  static Cache* cache = new Cache([](const FftPlan<Real>& p) {
    return vector_bytes(p.radices, p.tw_dup_offsets, p.tw_dup, p.tw_cplx_offsets, p.tw_cplx,
                        p.root_cos, p.root_sin, p.root_offsets);
  });  // never destroyed: plans outlive every thread
  thread_local LastHit<std::uint64_t, FftPlan<Real>> slot;
  const std::uint64_t key =
      static_cast<std::uint64_t>(static_cast<std::int64_t>(n)) * 2u + (inverse ? 1u : 0u);
  return cached_lookup(*cache, slot, key, [&] {
    return std::make_unique<FftPlan<Real>>(build_fft_plan<Real>(n, inverse));
  });
}

}  // namespace

const FftPlan<double>* fft_plan_f64(int n, bool inverse) {
  return cached_plan<double>(n, inverse);
}
const FftPlan<float>* fft_plan_f32(int n, bool inverse) {
  return cached_plan<float>(n, inverse);
}

}  // namespace wispen
