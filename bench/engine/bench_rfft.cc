// Real and inverse real transforms of the usual FFT benchmark sizes (powers of two 16 .. 2^20
// and the composites 24, 60, 120, 1000, 3000, 10000, 30030) against FFTW's r2c and c2r plans
// made with FFTW_MEASURE, in the same run: one row on one thread, and a batch of rows on 8
// threads (our pool and FFTW's threads). Prints the time per call of both and the ratio of our
// time to FFTW's (below 1 is faster), per size and as medians. Denormals are flushed to zero
// for both, since FFTW's c2r plans reuse their destroyed input from call to call. Before a size
// is timed, our forward and inverse outputs are checked against FFTW's for the same inputs; a
// size that differs, or that is not a length (n < 1), is refused and makes the run exit with
// status 1.
//
// Usage: bench_rfft [width256] [quick | n ...]   (quick: fewer sizes, for a smoke run; or the
// given sizes; width256: our transforms on the 256-bit kernels even where the processor has
// AVX-512, so that two runs compare the widths through their ratios to FFTW)
#include <fftw3.h>
#include <pmmintrin.h>
#include <xmmintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_check.h"
#include "bench_timing.h"
#include "common/thread_settings.h"
#include "engine/rfft/batch.h"
#include "engine/simd/kernel_width.h"

namespace {

using Clock = std::chrono::steady_clock;

using wispen::bench::median;

// FFTW's names per precision.
template <class Real>
struct Fftw;
template <>
struct Fftw<double> {
  using Plan = fftw_plan;
  using Cx = fftw_complex;
  static void* alloc(std::size_t bytes) { return fftw_malloc(bytes); }
  static void release(void* p) { fftw_free(p); }
  static void threads(int t) { fftw_plan_with_nthreads(t); }
  static Plan r2c(int n, int rows, double* in, Cx* out) {
    return fftw_plan_many_dft_r2c(1, &n, rows, in, nullptr, 1, n, out, nullptr, 1, n / 2 + 1,
                                  FFTW_MEASURE);
  }
  static Plan c2r(int n, int rows, Cx* in, double* out) {
    return fftw_plan_many_dft_c2r(1, &n, rows, in, nullptr, 1, n / 2 + 1, out, nullptr, 1, n,
                                  FFTW_MEASURE);
  }
  static void execute(Plan p) { fftw_execute(p); }
  static void destroy(Plan p) { fftw_destroy_plan(p); }
  static void forward(const double* in, std::complex<double>* out, std::int64_t rows, int n) {
    wispen::rfft_batch_f64(in, out, rows, n);
  }
  static void inverse(const std::complex<double>* in, double* out, std::int64_t rows, int n) {
    wispen::irfft_batch_f64(in, out, rows, n);
  }
};
template <>
struct Fftw<float> {
  using Plan = fftwf_plan;
  using Cx = fftwf_complex;
  static void* alloc(std::size_t bytes) { return fftwf_malloc(bytes); }
  static void release(void* p) { fftwf_free(p); }
  static void threads(int t) { fftwf_plan_with_nthreads(t); }
  static Plan r2c(int n, int rows, float* in, Cx* out) {
    return fftwf_plan_many_dft_r2c(1, &n, rows, in, nullptr, 1, n, out, nullptr, 1, n / 2 + 1,
                                   FFTW_MEASURE);
  }
  static Plan c2r(int n, int rows, Cx* in, float* out) {
    return fftwf_plan_many_dft_c2r(1, &n, rows, in, nullptr, 1, n / 2 + 1, out, nullptr, 1, n,
                                   FFTW_MEASURE);
  }
  static void execute(Plan p) { fftwf_execute(p); }
  static void destroy(Plan p) { fftwf_destroy_plan(p); }
  static void forward(const float* in, std::complex<float>* out, std::int64_t rows, int n) {
    wispen::rfft_batch_f32(in, out, rows, n);
  }
  static void inverse(const std::complex<float>* in, float* out, std::int64_t rows, int n) {
    wispen::irfft_batch_f32(in, out, rows, n);
  }
};

struct Timing {
  double ours_forward, fftw_forward, ours_inverse, fftw_inverse;
  bool refused;
};

// Forward and inverse of `rows` rows of length n on `threads` threads, ours and FFTW's. Both
// read and write separate FFTW-allocated arrays.
template <class Real>
Timing measure(int n, int rows, int threads) {
  using F = Fftw<Real>;
  using C = std::complex<Real>;
  const std::size_t reals = std::size_t(n) * rows, bins = std::size_t(n / 2 + 1) * rows;
  auto* x = static_cast<Real*>(F::alloc(reals * sizeof(Real)));
  auto* y = static_cast<Real*>(F::alloc(reals * sizeof(Real)));
  auto* spectrum = static_cast<typename F::Cx*>(F::alloc(bins * sizeof(C)));
  auto* given = static_cast<typename F::Cx*>(F::alloc(bins * sizeof(C)));
  F::threads(threads);
  typename F::Plan r2c = F::r2c(n, rows, x, spectrum);
  typename F::Plan c2r = F::c2r(n, rows, given, y);
  std::mt19937 gen(n);
  std::uniform_real_distribution<Real> dist(-0.5, 0.5);
  for (std::size_t i = 0; i < reals; ++i) x[i] = dist(gen);
  F::forward(x, reinterpret_cast<C*>(given), rows, n);  // a Hermitian input for the inverses

  wispen::thread_setting.store(threads);
  Timing t{};
  // Ours against FFTW: the forward spectra, and the inverses (FFTW's unscaled, and run on a
  // copy of the input, which its c2r plans destroy).
  std::vector<C> ours_spectrum(bins);
  std::vector<Real> ours_back(reals);
  F::forward(x, ours_spectrum.data(), rows, n);
  F::execute(r2c);
  const std::vector<C> kept(reinterpret_cast<C*>(given), reinterpret_cast<C*>(given) + bins);
  F::inverse(kept.data(), ours_back.data(), rows, n);
  F::execute(c2r);
  std::copy(kept.begin(), kept.end(), reinterpret_cast<C*>(given));
  for (Real& v : ours_back) v *= Real(n);
  const char* name = sizeof(Real) == 8 ? "double" : "float";
  const double limit = wispen::bench::tolerance<Real>(n);
  t.refused =
      !wispen::bench::agrees(name, n,
                             wispen::bench::max_relative_error(
                                 ours_spectrum.data(), reinterpret_cast<C*>(spectrum), bins),
                             limit) ||
      !wispen::bench::agrees(name, n, wispen::bench::max_relative_error(ours_back.data(), y, reals),
                             limit);
  if (t.refused) {
    F::destroy(r2c);
    F::destroy(c2r);
    for (void* p : {static_cast<void*>(x), static_cast<void*>(y), static_cast<void*>(spectrum),
                    static_cast<void*>(given)}) {
      F::release(p);
    }
    return t;
  }
  t.ours_forward = wispen::bench::seconds_per_call(
      [&] { F::forward(x, reinterpret_cast<C*>(spectrum), rows, n); }, 5, 0.03);
  t.fftw_forward = wispen::bench::seconds_per_call([&] { F::execute(r2c); }, 5, 0.03);
  t.ours_inverse = wispen::bench::seconds_per_call(
      [&] { F::inverse(reinterpret_cast<C*>(given), y, rows, n); }, 5, 0.03);
  t.fftw_inverse = wispen::bench::seconds_per_call([&] { F::execute(c2r); }, 5, 0.03);
  F::destroy(r2c);
  F::destroy(c2r);
  for (void* p : {static_cast<void*>(x), static_cast<void*>(y), static_cast<void*>(spectrum),
                  static_cast<void*>(given)}) {
    F::release(p);
  }
  return t;
}

// One table: every size, one row on one thread and a batch on 8 threads.
template <class Real>
int table(const char* name, const std::vector<int>& sizes, std::vector<double>& all) {
  int refused = 0;
  std::printf("\n%s: time per call in us, ratio = ours / FFTW (below 1: ours faster)\n", name);
  std::printf("%8s | %9s %9s %6s %9s %9s %6s | %6s %9s %9s %6s %9s %9s %6s\n", "n", "fwd us",
              "fftw us", "ratio", "inv us", "fftw us", "ratio", "rows", "fwd us", "fftw us",
              "ratio", "inv us", "fftw us", "ratio");
  std::vector<double> columns[4];
  for (int n : sizes) {
    if (n < 1) {
      std::fprintf(stderr, "refused n=%d: not a length\n", n);
      ++refused;
      continue;
    }
    const int rows = std::max(8, (1 << 20) / n);
    const Timing one = measure<Real>(n, 1, 1);
    const Timing many = one.refused ? one : measure<Real>(n, rows, 8);
    if (one.refused || many.refused) {
      ++refused;
      continue;
    }
    const double r[4] = {one.ours_forward / one.fftw_forward, one.ours_inverse / one.fftw_inverse,
                         many.ours_forward / many.fftw_forward,
                         many.ours_inverse / many.fftw_inverse};
    std::printf(
        "%8d | %9.2f %9.2f %6.2f %9.2f %9.2f %6.2f | %6d %9.1f %9.1f %6.2f %9.1f %9.1f "
        "%6.2f\n",
        n, one.ours_forward * 1e6, one.fftw_forward * 1e6, r[0], one.ours_inverse * 1e6,
        one.fftw_inverse * 1e6, r[1], rows, many.ours_forward * 1e6, many.fftw_forward * 1e6, r[2],
        many.ours_inverse * 1e6, many.fftw_inverse * 1e6, r[3]);
    std::fflush(stdout);
    for (int c = 0; c < 4; ++c) {
      columns[c].push_back(r[c]);
      all.push_back(r[c]);
    }
  }
  std::printf("%8s | %26s %6.2f %19s %6.2f | %26s %6.2f %19s %6.2f\n", "median", "",
              median(columns[0]), "", median(columns[1]), "", median(columns[2]), "",
              median(columns[3]));
  return refused;
}

}  // namespace

int main(int argc, char** argv) {
  _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
  _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);
  fftw_init_threads();
  fftwf_init_threads();
  int first = 1;
  if (argc > first && std::string(argv[first]) == "width256") {
    wispen::simd::force_kernel_width_for_tests(wispen::simd::KernelWidth::k256);
    ++first;
  }
  const bool quick = argc > first && std::string(argv[first]) == "quick";
  std::vector<int> sizes;
  if (argc > first && !quick) {
    for (int a = first; a < argc; ++a) sizes.push_back(std::atoi(argv[a]));
  } else {
    for (int n = 16; n <= (1 << 20); n *= quick ? 16 : 2) sizes.push_back(n);
    for (int n : {24, 60, 120, 1000, 3000, 10000, 30030}) sizes.push_back(n);
  }
  std::printf(
      "real FFT (r2c) and inverse (c2r) against FFTW %s with FFTW_MEASURE; single row on "
      "1 thread, and max(8, 2^20/n) rows on 8 threads; our kernels %s\n",
      fftw_version, wispen::simd::kernel_width_name(wispen::simd::kernel_width()));
  std::vector<double> all;
  int refused = table<double>("double", sizes, all);
  refused += table<float>("float", sizes, all);
  std::printf("\nmedian ratio over every size, precision, direction and thread count: %.2f\n",
              median(all));
  if (refused > 0) std::printf("%d cases refused (see above)\n", refused);
  return refused > 0 ? 1 : 0;
}
