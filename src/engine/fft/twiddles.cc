// Builders and caches of the length-only twiddle tables.
#include "engine/fft/twiddles.h"

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <memory>

#include "engine/base/table_cache.h"

namespace wispen {
namespace {

// Fills tables of points on the unit circle, calling cos and sin afresh for each entry so that
// rounding errors do not build up along the table as they would with repeated rotation. Each
// public lookup goes through a per-thread slot and a process-wide cache, with the length as the
// key and a lambda that builds the table.
constexpr double kTwoPi = 6.283185307179586;

using RootTable = std::vector<std::complex<double>>;

std::unique_ptr<RootTable> build_twiddle_table(int n) {
  auto table = std::make_unique<RootTable>(n > 0 ? static_cast<std::size_t>(n) : 0);
  for (int k = 0; k < n; ++k) {
    // The product is formed before the division, unlike the reciprocal step of
    // build_rfft_twiddles, so the two tables can differ in the last bit. For n = 8, k = 2 the
    // angle is -12.566 / 8 = -π/2.
    const double theta = (k * -kTwoPi) / n;
    (*table)[k] = {std::cos(theta), std::sin(theta)};
  }
  return table;
}

template <class Real>
std::unique_ptr<RfftTwiddles<Real>> build_rfft_twiddles(int n) {
  auto tw = std::make_unique<RfftTwiddles<Real>>();
  const int half = n / 2;
  // Covers k = 0 .. n/2 inclusive at two reals each: n = 8 gives 10 reals.
  const std::size_t reals = 2 * static_cast<std::size_t>(half) + 2;
  for (auto* array : {&tw->w_re_dup, &tw->w_im_dup, &tw->w_neg_im_dup, &tw->w, &tw->w_conj}) {
    array->resize(reals);
  }
  const double step = 1.0 / n;
  for (int k = 0; k <= half; ++k) {
    const double theta = (k * -kTwoPi) * step;
    // Angle, cosine and sine are computed in double and narrowed last, so the float table is the
    // rounded double one.
    const Real c = static_cast<Real>(std::cos(theta));
    const Real s = static_cast<Real>(std::sin(theta));
    const std::size_t i = 2 * static_cast<std::size_t>(k);
    tw->w_re_dup[i] = tw->w_re_dup[i + 1] = c;
    tw->w_im_dup[i] = tw->w_im_dup[i + 1] = s;
    tw->w_neg_im_dup[i] = tw->w_neg_im_dup[i + 1] = -s;
    tw->w[i] = c;
    tw->w[i + 1] = s;
    tw->w_conj[i] = c;
    tw->w_conj[i + 1] = -s;
  }
  return tw;
}

template <class Real>
const RfftTwiddles<Real>* cached_rfft_twiddles(int n) {
  using Cache = TableCache<std::int32_t, RfftTwiddles<Real>>;
  // This byte count must name each array of the struct, or the cache's total falls short of what
  // it holds.
  static Cache* cache = new Cache([](const RfftTwiddles<Real>& t) {
    return vector_bytes(t.w_re_dup, t.w_im_dup, t.w_neg_im_dup, t.w, t.w_conj);
  });  // never destroyed
  thread_local LastHit<std::int32_t, RfftTwiddles<Real>> slot;
  return cached_lookup(*cache, slot, n, [&] { return build_rfft_twiddles<Real>(n); });
}

}  // namespace

const std::vector<std::complex<double>>& twiddle_table(int n) {
  using Cache = TableCache<std::int32_t, RootTable>;
  static Cache* cache =
      new Cache([](const RootTable& table) { return vector_bytes(table); });  // never destroyed
  thread_local LastHit<std::int32_t, RootTable> slot;
  return *cached_lookup(*cache, slot, n, [&] { return build_twiddle_table(n); });
}

template <class Real>
const RfftTwiddles<Real>* rfft_twiddles(int n) {
  return cached_rfft_twiddles<Real>(n);
}
template const RfftTwiddles<double>* rfft_twiddles<double>(int);
template const RfftTwiddles<float>* rfft_twiddles<float>(int);

}  // namespace wispen
