// The Rader path of the batched real FFT, for primes above 4096 whose n − 1 is a fast length:
// two real rows per complex Rader transform of length n (a + i·b forward, the Hermitian
// extensions A + i·B inverse), which runs two planned transforms of length n − 1 where
// Bluestein's algorithm would run two of length 2n − 1 or more. The Rader transform works in
// the thread's scratch (four rows of n − 1 values); the packed pair and its transform live in
// two arrays of the task.
#include <vector>

#include "engine/rader_rows.h"
#include "engine/rfft_paths.h"
#include "engine/rfft_support.h"

namespace wispen::rfft_detail {
namespace {

template <class Real>
struct Rader;
template <>
struct Rader<double> {
  static const RaderRowPlan<double>* plan(int n, bool inverse) {
    return rader_row_plan_f64(n, inverse);
  }
  static constexpr auto execute = rader_row_execute_f64;
};
template <>
struct Rader<float> {
  static const RaderRowPlan<float>* plan(int n, bool inverse) {
    return rader_row_plan_f32(n, inverse);
  }
  static constexpr auto execute = rader_row_execute_f32;
};

// Runs pair(p, packed, transformed, transform) for every pair p; transform(packed, out) is the
// Rader transform of the direction with the given scale.
template <class Real, class PairBody>
void for_each_pair(std::int64_t pairs, int n, bool inverse, Real scale, const PairBody& pair) {
  using C = std::complex<Real>;
  struct Plans {
    const RaderRowPlan<Real>* rader;
    const FftPlan<Real>* forward_len;
    const FftPlan<Real>* inverse_len;
  };
  const Plans plans = last_tables<Plans>(std::int64_t{n} * 2 + inverse, [&] {
    const RaderRowPlan<Real>* rader = Rader<Real>::plan(n, inverse);
    return Plans{rader, Twins<Real>::plan(rader->len, false), Twins<Real>::plan(rader->len, true)};
  });
  const std::int64_t len = plans.rader->len;
  // A pair costs about two transforms of length n − 1.
  const std::int64_t grain = batch_task_units(pairs, 2 * len, 1);
  for_each_block(pairs, grain, [&](std::int64_t begin, std::int64_t end) {
    std::vector<C> packed(n), transformed(n);
    for (std::int64_t p = begin; p < end; ++p) {
      pair(p, packed.data(), transformed.data(), [&](const C* in, C* out) {
        FftThreadScratch<Real>* scratch = Twins<Real>::scratch();
        grow(scratch->buffer, 8 * len);
        C* work = reinterpret_cast<C*>(scratch->buffer.data());
        Rader<Real>::execute(in, out, plans.rader, plans.forward_len, plans.inverse_len, scale,
                             work, work + len, work + 2 * len, work + 3 * len);
      });
    }
  });
}

}  // namespace

template <class Real>
void forward_rader_pairs(const Real* in, std::complex<Real>* out, std::int64_t rows, int n) {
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
void inverse_rader_pairs(const std::complex<Real>* in, Real* out, std::int64_t rows, int n) {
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

#define WISPEN_INSTANTIATE(R)                                                          \
  template void forward_rader_pairs<R>(const R*, std::complex<R>*, std::int64_t, int); \
  template void inverse_rader_pairs<R>(const std::complex<R>*, R*, std::int64_t, int);
WISPEN_INSTANTIATE(double)
WISPEN_INSTANTIATE(float)
#undef WISPEN_INSTANTIATE

}  // namespace wispen::rfft_detail
