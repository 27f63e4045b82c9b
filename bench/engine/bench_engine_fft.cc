// Single-row, single-thread complex transforms of the usual FFT benchmark sizes: the engine's
// planned transform against FFTW with FFTW_MEASURE and FFTW_ESTIMATE plans, float and double,
// out of place. Ours runs at both kernel widths where the processor has AVX-512 (the 256-bit
// AVX2 kernels and the 512-bit ones; the 512 columns repeat the 256 ones otherwise). Prints the
// time per transform, "mflops" = 5·N·log2(N)/t(µs) of the faster of ours, the ratios of our
// times to FFTW's (below 1 is faster) and 512/256, then the median ratios. Before anything is
// timed, our
// output is checked against FFTW's; a length the planned transform does not serve (a prime
// factor above 13) or whose output differs is refused, left out of the medians, and makes the
// run exit with status 1.
#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "bench_check.h"
#include "bench_timing.h"
#include "common/thread_settings.h"
#include "engine/fft/planned/execute.h"
#include "engine/fft/planned/plan.h"
#include "engine/simd/kernel_width.h"
#include "fftw_precision.h"

namespace {

using Clock = std::chrono::steady_clock;

// FFTW's interface of a precision with our planned transform of the same precision.
template <class Real>
struct Fftw;
template <>
struct Fftw<double> : wispen::bench::FftwPrecision<double> {
  static const wispen::FftPlan<double>* ours(int n) { return wispen::fft_plan_f64(n, false); }
  static constexpr auto execute = wispen::fft_execute_f64;
};
template <>
struct Fftw<float> : wispen::bench::FftwPrecision<float> {
  static const wispen::FftPlan<float>* ours(int n) { return wispen::fft_plan_f32(n, false); }
  static constexpr auto execute = wispen::fft_execute_f32;
};

struct Row {
  double ours, ours512, measure, estimate;
  bool refused;
};

using wispen::simd::KernelWidth;
bool g_has_512 = false;

// The planned transform serves the lengths whose radix list multiplies back to n; it drops
// other prime factors silently, and would then time a call that does not do the transform.
bool planned_length(int n) {
  if (n < 2) return false;
  long product = 1;
  for (int p : wispen::plan_radices(n)) product *= p;
  return product == n;
}

// The three contenders are timed in alternating rounds and each keeps its best round, so that
// load from other processes on the machine hits all of them alike.
template <class Real>
Row bench_size(int n) {
  if (!planned_length(n)) {
    std::fprintf(stderr, "refused n=%d: not a length of the planned transform\n", n);
    return Row{0, 0, 0, 0, true};
  }
  using F = Fftw<Real>;
  using C = std::complex<Real>;
  const std::size_t bytes = sizeof(C) * static_cast<std::size_t>(n);
  C* in = static_cast<C*>(F::alloc(bytes));
  C* out = static_cast<C*>(F::alloc(bytes));
  // Our two scratch rows lie back to back, as the batch drivers lay them out.
  C* a = static_cast<C*>(F::alloc(2 * bytes));
  C* b = a + n;
  typename F::Plan measure = F::plan(n, 1, in, out, FFTW_MEASURE);
  typename F::Plan estimate = F::plan(n, 1, in, out, FFTW_ESTIMATE);
  std::mt19937 gen(n);
  std::uniform_real_distribution<Real> dist(-1, 1);
  for (int i = 0; i < n; ++i) in[i] = C(dist(gen), dist(gen));
  const auto* plan = F::ours(n);
  const wispen::FftPremultiplier<Real> none;
  Row row{1e30, 1e30, 1e30, 1e30, false};
  auto run_ours = [&] { F::execute(in, out, n, plan, false, Real(1), a, b, &none); };
  const KernelWidth widths[2] = {KernelWidth::k256,
                                 g_has_512 ? KernelWidth::k512 : KernelWidth::k256};
  // Ours at each width into `out`, FFTW's into a copy: they must agree before any is timed.
  std::vector<C> ours[2];
  for (int w = 0; w < 2; ++w) {
    wispen::simd::force_kernel_width_for_tests(widths[w]);
    run_ours();
    ours[w].assign(out, out + n);
  }
  F::run(measure);
  const char* name = sizeof(Real) == 8 ? "double" : "float";
  for (int w = 0; w < 2 && !row.refused; ++w) {
    const double error = wispen::bench::max_relative_error(ours[w].data(), out, std::size_t(n));
    row.refused = !wispen::bench::agrees(name, n, error, wispen::bench::tolerance<Real>(n));
  }
  for (int round = 0; round < (row.refused ? 0 : 5); ++round) {
    row.measure =
        std::min(row.measure, wispen::bench::seconds_per_call([&] { F::run(measure); }, 3, 0.004));
    row.estimate = std::min(row.estimate,
                            wispen::bench::seconds_per_call([&] { F::run(estimate); }, 3, 0.004));
    wispen::simd::force_kernel_width_for_tests(widths[0]);
    row.ours = std::min(row.ours, wispen::bench::seconds_per_call(run_ours, 3, 0.004));
    wispen::simd::force_kernel_width_for_tests(widths[1]);
    row.ours512 = std::min(row.ours512, wispen::bench::seconds_per_call(run_ours, 3, 0.004));
  }
  F::destroy(measure);
  F::destroy(estimate);
  for (C* p : {in, out, a}) F::release(p);
  return row;
}

using wispen::bench::median;

template <class Real>
int bench_precision(const std::vector<int>& sizes, std::vector<double>& all_measure,
                    std::vector<double>& all_estimate) {
  int refused = 0;
  const char* name = sizeof(Real) == 8 ? "double" : "float";
  std::printf("\n%-7s %8s %9s %9s %9s %11s %11s %8s %8s %8s %8s\n", name, "n", "256 us", "512 us",
              "mflops", "MEASURE us", "ESTIMATE us", "256/MEAS", "512/MEAS", "512/EST", "512/256");
  std::vector<double> measure, estimate, gain;
  for (int n : sizes) {
    const Row r = bench_size<Real>(n);
    if (r.refused) {
      ++refused;
      continue;
    }
    const double flops = 5.0 * n * std::log2(static_cast<double>(n));
    auto us = [](double t) { return t * 1e6; };
    std::printf("%-7s %8d %9.3f %9.3f %9.0f %11.3f %11.3f %8.3f %8.3f %8.3f %8.3f\n", name, n,
                us(r.ours), us(r.ours512), flops / us(std::min(r.ours, r.ours512)), us(r.measure),
                us(r.estimate), r.ours / r.measure, r.ours512 / r.measure, r.ours512 / r.estimate,
                r.ours512 / r.ours);
    std::fflush(stdout);
    measure.push_back(r.ours512 / r.measure);
    estimate.push_back(r.ours512 / r.estimate);
    gain.push_back(r.ours512 / r.ours);
  }
  std::printf("%-7s median ratio ours(512)/MEASURE %.3f, ours(512)/ESTIMATE %.3f, 512/256 %.3f\n",
              name, median(measure), median(estimate), median(gain));
  all_measure.insert(all_measure.end(), measure.begin(), measure.end());
  all_estimate.insert(all_estimate.end(), estimate.begin(), estimate.end());
  return refused;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int n = 16; n <= (1 << 20); n *= 2) sizes.push_back(n);
  for (int n : {24, 60, 120, 1000, 3000, 10000, 30030}) sizes.push_back(n);
  if (argc > 1) {  // optional list of sizes to run instead
    sizes.clear();
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  }
  // Long rows split among the pool's threads; this table is of one thread against FFTW's one.
  wispen::thread_setting.store(1);
  g_has_512 = wispen::simd::force_kernel_width_for_tests(KernelWidth::k512);
  std::printf("planned complex FFT, one row, one thread, out of place; FFTW %s; %s kernels %s\n",
              fftw_version, g_has_512 ? "512-bit" : "no 512-bit",
              g_has_512 ? "available" : "(512 columns repeat 256)");
  std::vector<double> measure, estimate;
  int refused = bench_precision<double>(sizes, measure, estimate);
  refused += bench_precision<float>(sizes, measure, estimate);
  std::printf("\nall rows: median ratio ours(512)/MEASURE %.3f, ours(512)/ESTIMATE %.3f\n",
              median(measure), median(estimate));
  if (refused > 0) std::printf("%d cases refused (see above)\n", refused);
  return refused > 0 ? 1 : 0;
}
