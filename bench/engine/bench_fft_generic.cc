// Batched complex FFT of awkward lengths (Rader primes, Bluestein primes, many small odd
// factors) and of large batches, against FFTW planned with FFTW_MEASURE in the same run.
// Prints the time per call of both and the ratio ours / FFTW (below 1: we are faster). Each
// case is timed only after our output has matched FFTW's for the same input; one that does not
// is refused and makes the run exit with status 1.

#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <complex>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

#include "bench_check.h"
#include "bench_timing.h"
#include "common/thread_settings.h"
#include "engine/fft/batch.h"

namespace {

int refused = 0;

// Our output against FFTW's (both already computed from the same input).
template <class Real>
bool checked(const char* precision, int n, const std::complex<Real>* ours,
             const std::complex<Real>* fftw, size_t count) {
  const double error = wispen::bench::max_relative_error(ours, fftw, count);
  if (wispen::bench::agrees(precision, n, error, wispen::bench::tolerance<Real>(n))) return true;
  ++refused;
  return false;
}

void report(const char* precision, int n, int rows, int threads, double ours, double fftw) {
  std::printf("%-6s n=%-6d rows=%-5d threads=%d  ours %10.2f us  fftw %10.2f us  ratio %5.2f\n",
              precision, n, rows, threads, ours * 1e6, fftw * 1e6, ours / fftw);
  std::fflush(stdout);
}

void bench_f64(int n, int rows, int threads) {
  wispen::thread_setting.store(threads);
  const size_t count = size_t(n) * rows;
  std::vector<std::complex<double>> in(count), out(count);
  std::mt19937 gen(n);
  std::uniform_real_distribution<double> dist(-1, 1);
  for (auto& v : in) v = {dist(gen), dist(gen)};
  fftw_plan_with_nthreads(threads);
  auto* fin = reinterpret_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * count));
  auto* fout = reinterpret_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * count));
  fftw_plan plan = fftw_plan_many_dft(1, &n, rows, fin, nullptr, 1, n, fout, nullptr, 1, n,
                                      FFTW_FORWARD, FFTW_MEASURE);
  std::copy(in.begin(), in.end(), reinterpret_cast<std::complex<double>*>(fin));
  wispen::fft_batch_f64(in.data(), out.data(), rows, n, false);
  fftw_execute(plan);
  if (checked("double", n, out.data(), reinterpret_cast<std::complex<double>*>(fout), count)) {
    double ours = wispen::bench::seconds_per_call(
        [&] { wispen::fft_batch_f64(in.data(), out.data(), rows, n, false); }, 5, 0.04);
    double ref = wispen::bench::seconds_per_call([&] { fftw_execute(plan); }, 5, 0.04);
    report("double", n, rows, threads, ours, ref);
  }
  fftw_destroy_plan(plan);
  fftw_free(fin);
  fftw_free(fout);
}

void bench_f32(int n, int rows, int threads) {
  wispen::thread_setting.store(threads);
  const size_t count = size_t(n) * rows;
  std::vector<std::complex<float>> in(count), out(count);
  std::mt19937 gen(n);
  std::uniform_real_distribution<float> dist(-1, 1);
  for (auto& v : in) v = {dist(gen), dist(gen)};
  fftwf_plan_with_nthreads(threads);
  auto* fin = reinterpret_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * count));
  auto* fout = reinterpret_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * count));
  fftwf_plan plan = fftwf_plan_many_dft(1, &n, rows, fin, nullptr, 1, n, fout, nullptr, 1, n,
                                        FFTW_FORWARD, FFTW_MEASURE);
  std::copy(in.begin(), in.end(), reinterpret_cast<std::complex<float>*>(fin));
  wispen::fft_batch_f32(in.data(), out.data(), rows, n, false);
  fftwf_execute(plan);
  if (checked("float", n, out.data(), reinterpret_cast<std::complex<float>*>(fout), count)) {
    double ours = wispen::bench::seconds_per_call(
        [&] { wispen::fft_batch_f32(in.data(), out.data(), rows, n, false); }, 5, 0.04);
    double ref = wispen::bench::seconds_per_call([&] { fftwf_execute(plan); }, 5, 0.04);
    report("float", n, rows, threads, ours, ref);
  }
  fftwf_destroy_plan(plan);
  fftwf_free(fin);
  fftwf_free(fout);
}

}  // namespace

int main() {
  fftw_init_threads();
  fftwf_init_threads();
  const int awkward[] = {17, 97, 257, 1009, 4093, 65537, 2 * 3 * 5 * 7 * 11 * 13};
  std::printf("-- awkward lengths, one row and 64 rows\n");
  for (int n : awkward) {
    bench_f64(n, 1, 1);
    bench_f64(n, 64, 8);
    bench_f32(n, 1, 1);
    bench_f32(n, 64, 8);
  }
  std::printf("-- batches, 8 threads\n");
  bench_f64(1024, 1000, 8);
  bench_f32(1024, 1000, 8);
  bench_f64(4096, 100, 8);
  bench_f32(4096, 100, 8);
  if (refused > 0) std::printf("%d cases refused (see above)\n", refused);
  return refused > 0 ? 1 : 0;
}
