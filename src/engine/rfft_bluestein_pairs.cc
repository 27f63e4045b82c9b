// The Bluestein path of the batched real FFT: two real rows per complex chirp-z transform of
// length n (a + i·b forward, the Hermitian extensions A + i·B inverse), one pair per task when
// the pool has two or more workers. The chirp-z transform works in the thread's scratch (four
// rows of the padded length m); the packed pair and its transform live in two arrays of the
// task.
#include <vector>

#include "engine/bluestein.h"
#include "engine/rfft_paths.h"
#include "engine/rfft_support.h"

namespace wispen::rfft_detail {
namespace {

template <class Real>
struct Chirp;
template <>
struct Chirp<double> {
  static const BluesteinPlan<double>* plan(int n, bool inverse) {
    return bluestein_plan_f64(n, inverse);
  }
  static constexpr auto execute = bluestein_execute_f64;
};
template <>
struct Chirp<float> {
  static const BluesteinPlan<float>* plan(int n, bool inverse) {
    return bluestein_plan_f32(n, inverse);
  }
  static constexpr auto execute = bluestein_execute_f32;
};

// Runs pair(p, packed, transformed, transform) for every pair p; transform(packed, out) is the
// chirp-z transform of the direction with the given scale.
template <class Real, class PairBody>
void for_each_pair(std::int64_t pairs, int n, bool inverse, Real scale, const PairBody& pair) {
  using C = std::complex<Real>;
  // The two plans of length m share one cache slot per thread; keep all three per length.
  struct Plans {
    const BluesteinPlan<Real>* chirp;
    const FftPlan<Real>* forward_m;
    const FftPlan<Real>* inverse_m;
  };
  const Plans plans = last_tables<Plans>(std::int64_t{n} * 2 + inverse, [&] {
    const BluesteinPlan<Real>* chirp = Chirp<Real>::plan(n, inverse);
    return Plans{chirp, Twins<Real>::plan(chirp->m, false), Twins<Real>::plan(chirp->m, true)};
  });
  const BluesteinPlan<Real>* plan = plans.chirp;
  const int m = plan->m;
  const FftPlan<Real>* forward_m = plans.forward_m;
  const FftPlan<Real>* inverse_m = plans.inverse_m;
  // A pair costs about two m-point transforms and the chirp products: 4m values of work.
  const std::int64_t grain = batch_task_units(pairs, 4 * static_cast<std::int64_t>(m), 1);
  for_each_task(ceil_div(pairs, grain), [&](std::int64_t task) {
    std::vector<C> packed(n), transformed(n);
    const std::int64_t end = std::min(pairs, (task + 1) * grain);
    for (std::int64_t p = task * grain; p < end; ++p) {
      pair(p, packed.data(), transformed.data(), [&](const C* in, C* out) {
        FftThreadScratch<Real>* scratch = Twins<Real>::scratch();
        grow(scratch->buffer, 8 * static_cast<std::int64_t>(m));
        C* work = reinterpret_cast<C*>(scratch->buffer.data());
        Chirp<Real>::execute(in, out, plan, forward_m, inverse_m, scale, work, work + m,
                             work + 2 * m, work + 3 * m);
      });
    }
  });
}

}  // namespace

template <class Real>
void forward_bluestein_pairs(const Real* in, std::complex<Real>* out, std::int64_t rows, int n) {
  using C = std::complex<Real>;
  const std::int64_t bins = n / 2 + 1;
  for_each_pair<Real>(
      rows / 2 + rows % 2, n, false, Real(1),
      [&](std::int64_t p, C* packed, C* z, const auto& transform) {
        pack_pair(in + 2 * p * n, row_or_null(in, 2 * p + 1, rows, std::int64_t{n}), packed, n);
        transform(packed, z);
        split_pair(z, out + 2 * p * bins, row_or_null(out, 2 * p + 1, rows, bins), n);
      });
}

template <class Real>
void inverse_bluestein_pairs(const std::complex<Real>* in, Real* out, std::int64_t rows, int n) {
  using C = std::complex<Real>;
  const std::int64_t bins = n / 2 + 1;
  for_each_pair<Real>(
      rows / 2 + rows % 2, n, true, static_cast<Real>(1.0 / n),
      [&](std::int64_t p, C* packed, C* y, const auto& transform) {
        extend_pair(in + 2 * p * bins, row_or_null(in, 2 * p + 1, rows, bins), packed, n);
        transform(packed, y);
        unpack_pair(y, out + 2 * p * n, row_or_null(out, 2 * p + 1, rows, std::int64_t{n}), n);
      });
}

#define WISPEN_INSTANTIATE(R)                                                              \
  template void forward_bluestein_pairs<R>(const R*, std::complex<R>*, std::int64_t, int); \
  template void inverse_bluestein_pairs<R>(const std::complex<R>*, R*, std::int64_t, int);
WISPEN_INSTANTIATE(double)
WISPEN_INSTANTIATE(float)
#undef WISPEN_INSTANTIATE

}  // namespace wispen::rfft_detail
