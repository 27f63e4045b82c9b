// Accuracy report of the engine's transforms, in the style of the benchFFT accuracy plots: the
// rms relative error ||ours − ref||₂ / ||ref||₂ of one transform of uniform random input in
// [−0.5, 0.5), the reference being FFTW's long-double transform of the same (exactly
// representable) input. Complex forward and inverse (fft_batch) and real forward and inverse
// (rfft_batch, irfft_batch) of powers of two, composites and primes up to 2^20, double and
// float. The target is rms ≤ 2·eps·sqrt(log2 N) with eps the precision's machine epsilon
// (2^-52, 2^-23); the table also gives each error in units of eps·sqrt(log2 N).
//
// Usage: bench_accuracy [quick]   (quick: lengths up to 2^14 only)
#include <fftw3.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/fft/batch.h"
#include "engine/rfft/batch.h"

namespace {

using ld = long double;
using cld = std::complex<long double>;

// Lets the error functions be written once for both precisions: each specialization forwards to
// the batch calls of its type with a batch of one. The primary template stays undefined, so any
// other type fails to compile.
template <class Real>
struct Engine;
template <>
struct Engine<double> {
  static void fft(const std::complex<double>* in, std::complex<double>* out, int n, bool inv) {
    wispen::fft_batch_f64(in, out, 1, n, inv);
  }
  static void rfft(const double* in, std::complex<double>* out, int n) {
    wispen::rfft_batch_f64(in, out, 1, n);
  }
  static void irfft(const std::complex<double>* in, double* out, int n) {
    wispen::irfft_batch_f64(in, out, 1, n);
  }
};
template <>
struct Engine<float> {
  static void fft(const std::complex<float>* in, std::complex<float>* out, int n, bool inv) {
    wispen::fft_batch_f32(in, out, 1, n, inv);
  }
  static void rfft(const float* in, std::complex<float>* out, int n) {
    wispen::rfft_batch_f32(in, out, 1, n);
  }
  static void irfft(const std::complex<float>* in, float* out, int n) {
    wispen::irfft_batch_f32(in, out, 1, n);
  }
};

// ||ours − ref||₂ / ||ref||₂.
template <class T, class R>
double rms_error(const std::vector<T>& ours, const std::vector<R>& ref) {
  // Sums in long double, so that the measurement adds no rounding of note to errors near the
  // double epsilon.
  ld diff = 0, norm = 0;
  for (std::size_t i = 0; i < ref.size(); ++i) {
    // Converting to complex gives real values a zero imaginary part, so the same loop serves
    // spectra and real signals. std::norm is the squared magnitude, hence the one square root at
    // the end.
    diff += std::norm(std::complex<ld>(ours[i]) - std::complex<ld>(ref[i]));
    norm += std::norm(std::complex<ld>(ref[i]));
  }
  return static_cast<double>(std::sqrt(diff / norm));
}

struct Errors {
  double forward, inverse;
};

// Measures both directions on fresh input each: d = 0 is the forward transform, d = 1 the inverse.
template <class Real>
Errors complex_errors(int n, std::mt19937& gen) {
  std::uniform_real_distribution<Real> dist(-0.5, 0.5);
  std::vector<std::complex<Real>> x(n), y(n);
  std::vector<cld> wide(n), ref(n);
  // The plans are bound to the storage of wide and ref, so neither vector may be resized before
  // they run. FFTW_ESTIMATE does not touch the arrays while planning.
  fftwl_plan plans[2];
  for (int d = 0; d < 2; ++d) {
    plans[d] = fftwl_plan_dft_1d(n, reinterpret_cast<fftwl_complex*>(wide.data()),
                                 reinterpret_cast<fftwl_complex*>(ref.data()),
                                 d ? FFTW_BACKWARD : FFTW_FORWARD, FFTW_ESTIMATE);
  }
  double err[2];
  for (int d = 0; d < 2; ++d) {
    for (int j = 0; j < n; ++j) {
      x[j] = {dist(gen), dist(gen)};
      // Widening to long double is exact, so both transforms start from identical values and the
      // whole difference is error of the outputs.
      wide[j] = cld(x[j].real(), x[j].imag());
    }
    fftwl_execute(plans[d]);
    if (d) {
      // FFTW's backward transform is unnormalized: the spectrum 1, 1, 1, 1 gives 4, 0, 0, 0, which
      // the division by n = 4 turns into 1, 0, 0, 0, the scale the engine's inverse is compared
      // at.
      for (cld& v : ref) v /= static_cast<ld>(n);
    }
    Engine<Real>::fft(x.data(), y.data(), n, d == 1);
    err[d] = rms_error(y, ref);
    fftwl_destroy_plan(plans[d]);
  }
  return {err[0], err[1]};
}

// Draws a separate spectrum for the inverse instead of feeding it the forward result, so the
// forward error does not leak into the inverse figure. wide is first the input of r2c and then the
// output of c2r, so the forward part must be finished before c2r runs.
template <class Real>
Errors real_errors(int n, std::mt19937& gen) {
  std::uniform_real_distribution<Real> dist(-0.5, 0.5);
  const int bins = n / 2 + 1;
  std::vector<Real> x(n), back(n);
  std::vector<std::complex<Real>> spectrum(bins), given(bins);
  std::vector<ld> wide(n);
  std::vector<cld> wide_bins(bins), ref_bins(bins);
  fftwl_plan r2c = fftwl_plan_dft_r2c_1d(
      n, wide.data(), reinterpret_cast<fftwl_complex*>(ref_bins.data()), FFTW_ESTIMATE);
  fftwl_plan c2r = fftwl_plan_dft_c2r_1d(n, reinterpret_cast<fftwl_complex*>(wide_bins.data()),
                                         wide.data(), FFTW_ESTIMATE);
  // The value is rounded to Real in x first and then widened, so wide holds exactly what the
  // engine gets.
  for (int j = 0; j < n; ++j) wide[j] = x[j] = dist(gen);
  fftwl_execute(r2c);
  Engine<Real>::rfft(x.data(), spectrum.data(), n);
  const double forward = rms_error(spectrum, ref_bins);

  // A Hermitian half spectrum: bins 0 and n/2 (even n) are real.
  for (int k = 0; k < bins; ++k) {
    // For n = 6 there are 4 bins and k = 0 and 3 are real; for n = 7 there are also 4, but only k
    // = 0 is, since 2k never equals an odd n.
    const bool real_bin = k == 0 || 2 * k == n;
    given[k] = {dist(gen), real_bin ? Real(0) : dist(gen)};
    wide_bins[k] = cld(given[k].real(), given[k].imag());
  }
  fftwl_execute(c2r);  // destroys wide_bins, which is not read again
  for (ld& v : wide) v /= static_cast<ld>(n);
  Engine<Real>::irfft(given.data(), back.data(), n);
  const double inverse = rms_error(back, wide);
  fftwl_destroy_plan(r2c);
  fftwl_destroy_plan(c2r);
  return {forward, inverse};
}

struct Row {
  int n;
  Errors errors[2][2];  // [complex, real][double, float]
};

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string(argv[1]) == "quick";
  const int limit = quick ? (1 << 14) : (1 << 20);
  struct Group {
    const char* name;
    std::vector<int> sizes;
  } groups[] = {
      {"powers of two", {}},
      {"composites",
       {6, 12, 24, 60, 120, 360, 1000, 3000, 10000, 30030, 59049, 78125, 117649, 1000000}},
      {"primes", {7, 17, 31, 97, 257, 1009, 4093, 10007, 65537, 100003, 1048573}},
  };
  // The list is always filled to 2^20; the loop below skips the lengths above the limit, so a
  // quick run keeps 16384 and drops 30030.
  for (int n = 2; n <= (1 << 20); n *= 2) groups[0].sizes.push_back(n);

  // Same order as the second index of Row::errors and worst: double, then float.
  const double eps[2] = {std::numeric_limits<double>::epsilon(),
                         std::numeric_limits<float>::epsilon()};
  std::printf(
      "rms relative error against FFTW %s long double; target 2·eps·sqrt(log2 N), "
      "eps = 2^-52 (double), 2^-23 (float)\n",
      fftwl_version);
  std::printf("the columns 'x' give error / (eps·sqrt(log2 N)); the target is x <= 2\n");
  int over = 0, total = 0;
  double worst[2][2] = {};
  // The fixed seed makes runs repeatable. One generator serves all cases in turn, so a length's
  // input depends on the cases before it: a quick run draws other composites' and primes' inputs
  // than a full one.
  std::mt19937 gen(2024);
  for (const Group& g : groups) {
    std::printf("\n-- %s\n%9s | %-7s | %10s %5s %10s %5s | %10s %5s %10s %5s\n", g.name, "N",
                "kind", "f64 fwd", "x", "f64 inv", "x", "f32 fwd", "x", "f32 inv", "x");
    for (int n : g.sizes) {
      if (n > limit) continue;
      Row row{n, {}};
      row.errors[0][0] = complex_errors<double>(n, gen);
      row.errors[0][1] = complex_errors<float>(n, gen);
      row.errors[1][0] = real_errors<double>(n, gen);
      row.errors[1][1] = real_errors<float>(n, gen);
      // The smallest length is 2, where the scale is 1, so the division below never meets zero.
      // For n = 1024 it is sqrt(10) = 3.16, which puts the double target at about 1.4e-15.
      const double scale = std::sqrt(std::log2(static_cast<double>(n)));
      for (int kind = 0; kind < 2; ++kind) {
        std::printf("%9d | %-7s |", n, kind ? "real" : "complex");
        for (int p = 0; p < 2; ++p) {
          for (double e : {row.errors[kind][p].forward, row.errors[kind][p].inverse}) {
            const double x = e / (eps[p] * scale);
            worst[kind][p] = std::max(worst[kind][p], x);
            // Adds 1 when the comparison holds. A length contributes 8 errors to total (two kinds,
            // two precisions, two directions), so the full run of 45 lengths makes 360.
            over += x > 2;
            ++total;
            std::printf(" %10.2e %5.2f%s", e, x, x > 2 ? "!" : " ");
          }
          std::printf(p == 0 ? " |" : "\n");
        }
      }
      // Shows each finished length at once even when the output goes to a file or pipe, as the
      // long ones take a while.
      std::fflush(stdout);
    }
  }
  std::printf(
      "\nlargest error / (eps·sqrt(log2 N)): complex f64 %.2f, f32 %.2f; real f64 %.2f, "
      "f32 %.2f\n",
      worst[0][0], worst[0][1], worst[1][0], worst[1][1]);
  std::printf("%d of %d measured errors above the target (marked !)\n", over, total);
  return 0;
}
