// The Rader path of the batched real FFT, for primes above 4096 whose n − 1 is a fast length:
// two real rows per complex Rader transform of length n (a + i·b forward, the Hermitian
// extensions A + i·B inverse), which runs two planned transforms of length n − 1 where
// Bluestein's algorithm would run two of length 2n − 1 or more. The Rader transform works in
// the thread's scratch (four rows of n − 1 values); the packed pair and its transform live in
// two arrays of the task (pair_driver.h).
#include "engine/fft/rader_rows.h"
#include "engine/rfft/pair_driver.h"

namespace wispen::rfft_detail {
namespace {

// Rader's transform as the pair driver runs it.
template <class Real>
struct RaderRow {
  using C = std::complex<Real>;
  struct Tables {
    const RaderRowPlan<Real>* rader;
    const FftPlan<Real>* forward_len;
    const FftPlan<Real>* inverse_len;
  };
  static Tables tables(int n, bool inverse) {
    const RaderRowPlan<Real>* rader = rader_row_plan<Real>(n, inverse);
    return Tables{rader, fft_plan<Real>(rader->len, false), fft_plan<Real>(rader->len, true)};
  }
  static std::int64_t work_len(const Tables& t) { return t.rader->len; }
  // A pair costs about two transforms of length n − 1.
  static std::int64_t pair_cost(const Tables& t) { return 2 * work_len(t); }
  static void execute(const C* in, C* out, const Tables& t, Real scale, C* w0, C* w1, C* w2,
                      C* w3) {
    rader_row_execute<Real>(in, out, t.rader, t.forward_len, t.inverse_len, scale, w0, w1, w2, w3);
  }
};

}  // namespace

template <class Real>
void forward_rader_pairs(const Real* in, std::complex<Real>* out, std::int64_t rows, int n) {
  forward_pairs<RaderRow<Real>>(in, out, rows, n);
}

template <class Real>
void inverse_rader_pairs(const std::complex<Real>* in, Real* out, std::int64_t rows, int n) {
  inverse_pairs<RaderRow<Real>>(in, out, rows, n);
}

#define WISPEN_INSTANTIATE(R)                                                          \
  template void forward_rader_pairs<R>(const R*, std::complex<R>*, std::int64_t, int); \
  template void inverse_rader_pairs<R>(const std::complex<R>*, R*, std::int64_t, int);
WISPEN_INSTANTIATE(double)
WISPEN_INSTANTIATE(float)
#undef WISPEN_INSTANTIATE

}  // namespace wispen::rfft_detail
