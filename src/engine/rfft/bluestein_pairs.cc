// The Bluestein path of the batched real FFT: two real rows per complex chirp-z transform of
// length n (a + i·b forward, the Hermitian extensions A + i·B inverse), one pair per task when
// the pool has two or more workers. The chirp-z transform works in the thread's scratch (four
// rows of the padded length m); the packed pair and its transform live in two arrays of the
// task (pair_driver.h).
#include "engine/fft/bluestein.h"
#include "engine/rfft/pair_driver.h"

namespace wispen::rfft_detail {
namespace {

// Bluestein's chirp-z transform as the pair driver runs it.
template <class Real>
struct ChirpZ {
  using C = std::complex<Real>;
  // The two plans of length m share one cache slot per thread; keep all three per length.
  struct Tables {
    const BluesteinPlan<Real>* chirp;
    const FftPlan<Real>* forward_m;
    const FftPlan<Real>* inverse_m;
  };
  static Tables tables(int n, bool inverse) {
    const BluesteinPlan<Real>* chirp = bluestein_plan<Real>(n, inverse);
    return Tables{chirp, fft_plan<Real>(chirp->m, false), fft_plan<Real>(chirp->m, true)};
  }
  static std::int64_t work_len(const Tables& t) { return t.chirp->m; }
  // A pair costs about two m-point transforms and the chirp products: 4m values of work.
  static std::int64_t pair_cost(const Tables& t) { return 4 * work_len(t); }
  static void execute(const C* in, C* out, const Tables& t, Real scale, C* w0, C* w1, C* w2,
                      C* w3) {
    bluestein_execute<Real>(in, out, t.chirp, t.forward_m, t.inverse_m, scale, w0, w1, w2, w3);
  }
};

}  // namespace

template <class Real>
void forward_bluestein_pairs(const Real* in, std::complex<Real>* out, std::int64_t rows, int n) {
  forward_pairs<ChirpZ<Real>>(in, out, rows, n);
}

template <class Real>
void inverse_bluestein_pairs(const std::complex<Real>* in, Real* out, std::int64_t rows, int n) {
  inverse_pairs<ChirpZ<Real>>(in, out, rows, n);
}

#define WISPEN_INSTANTIATE(R)                                                              \
  template void forward_bluestein_pairs<R>(const R*, std::complex<R>*, std::int64_t, int); \
  template void inverse_bluestein_pairs<R>(const std::complex<R>*, R*, std::int64_t, int);
WISPEN_INSTANTIATE(double)
WISPEN_INSTANTIATE(float)
#undef WISPEN_INSTANTIATE

}  // namespace wispen::rfft_detail
