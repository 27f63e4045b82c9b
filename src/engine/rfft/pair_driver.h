// The driver of the real-FFT paths that run two real rows as one complex transform of length n
// by an algorithm of their own (Bluestein's chirp-z, Rader's): a + i·b forward, the Hermitian
// extensions A + i·B inverse. The algorithms differ only in their tables and their transform,
// so the task split, the per-task pair arrays and the thread's scratch live here once. An
// algorithm is a type Algo with
//   Algo::Tables                       what one length and direction needs (kept per thread),
//   Algo::tables(n, inverse)           building them,
//   Algo::work_len(tables)             the length of each of the four scratch rows,
//   Algo::pair_cost(tables)            the values of work of one pair, for the task split,
//   Algo::execute(in, out, tables, scale, w0, w1, w2, w3)   the transform of one row.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

#include "engine/rfft/paths.h"
#include "engine/rfft/support.h"

namespace wispen::rfft_detail {

// Runs pair(p, packed, transformed, transform) for every pair p; transform(packed, out) is the
// algorithm's transform of the direction with the given scale.
template <class Algo, class Real, class PairBody>
void for_each_pair(std::int64_t pairs, int n, bool inverse, Real scale, const PairBody& pair) {
  using C = std::complex<Real>;
  using Tables = typename Algo::Tables;
  const Tables tables =
      last_tables<Tables>(std::int64_t{n} * 2 + inverse, [&] { return Algo::tables(n, inverse); });
  const std::int64_t len = Algo::work_len(tables);
  const std::int64_t grain = batch_task_units(pairs, Algo::pair_cost(tables), 1);
  for_each_block(pairs, grain, [&](std::int64_t begin, std::int64_t end) {
    std::vector<C> packed(n), transformed(n);
    for (std::int64_t p = begin; p < end; ++p) {
      pair(p, packed.data(), transformed.data(), [&](const C* in, C* out) {
        FftThreadScratch<Real>* scratch = thread_fft_scratch<Real>();
        grow(scratch->buffer, 8 * len);
        C* work = reinterpret_cast<C*>(scratch->buffer.data());
        Algo::execute(in, out, tables, scale, work, work + len, work + 2 * len, work + 3 * len);
      });
    }
  });
}

// out (rows × (n/2 + 1) bins) = forward real FFTs of in (rows × n reals), a pair at a time.
template <class Algo, class Real>
void forward_pairs(const Real* in, std::complex<Real>* out, std::int64_t rows, int n) {
  using C = std::complex<Real>;
  const std::int64_t bins = n / 2 + 1;
  for_each_pair<Algo>(
      rows / 2 + rows % 2, n, false, Real(1),
      [&](std::int64_t p, C* packed, C* z, const auto& transform) {
        pack_pair(in + 2 * p * n, row_or_null(in, 2 * p + 1, rows, std::int64_t{n}), packed, n);
        transform(packed, z);
        split_pair(z, out + 2 * p * bins, row_or_null(out, 2 * p + 1, rows, bins), n);
      });
}

// out (rows × n reals) = inverse real FFTs, scaled by 1/n, of in (rows × (n/2 + 1) bins).
template <class Algo, class Real>
void inverse_pairs(const std::complex<Real>* in, Real* out, std::int64_t rows, int n) {
  using C = std::complex<Real>;
  const std::int64_t bins = n / 2 + 1;
  for_each_pair<Algo>(
      rows / 2 + rows % 2, n, true, static_cast<Real>(1.0 / n),
      [&](std::int64_t p, C* packed, C* y, const auto& transform) {
        extend_pair(in + 2 * p * bins, row_or_null(in, 2 * p + 1, rows, bins), packed, n);
        transform(packed, y);
        unpack_pair(y, out + 2 * p * n, row_or_null(out, 2 * p + 1, rows, std::int64_t{n}), n);
      });
}

}  // namespace wispen::rfft_detail
