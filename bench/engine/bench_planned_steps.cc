// The planned transform's schedule step by step, at both kernel widths where the processor has
// AVX-512: for each step its kernel, first stage and span, and its time at 256 and at 512 bits,
// side by side, so that the step that holds a length back (or gains least from the wider
// vectors) shows. A step's time is that of the schedule's first k steps less that of its first
// k - 1, each run by the engine's own step loop on a copy of the plan cut after step k, both
// timed in the same round; rows on 64-byte lines, one thread, forward, the row and its scratch in
// cache from the previous call. The figures are medians over 15 rounds.
//
// Usage: bench_planned_steps [f | d] n ...   (default: d 1000 1024 4096 30030, then f the same)
#include <algorithm>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "bench_timing.h"
#include "common/thread_settings.h"
#include "engine/base/aligned_vector.h"
#include "engine/fft/length_predicates.h"
#include "engine/fft/planned/execute.h"
#include "engine/fft/planned/plan.h"
#include "engine/simd/kernel_width.h"

namespace {

using wispen::PlannedKernel;
using wispen::simd::KernelWidth;

const char* kernel_name(PlannedKernel kernel) {
  switch (kernel) {
    case PlannedKernel::kFirst2:
      return "first 2";
    case PlannedKernel::kFirst4:
      return "first 4";
    case PlannedKernel::kFirst8:
      return "first 8";
    case PlannedKernel::kFirst16:
      return "first 16";
    case PlannedKernel::kFirst64:
      return "first 64";
    case PlannedKernel::kFirst9:
      return "first 9";
    case PlannedKernel::kFirst25:
      return "first 25";
    case PlannedKernel::kFirst49:
      return "first 49";
    case PlannedKernel::kFirstOddTwo:
      return "first odd 2";
    case PlannedKernel::kFirstOdd:
      return "first odd";
    case PlannedKernel::kRadix2:
      return "radix 2";
    case PlannedKernel::kRadix4:
      return "radix 4";
    case PlannedKernel::kRadix8:
      return "radix 8";
    case PlannedKernel::kRadix16:
      return "radix 16";
    case PlannedKernel::kRadix16Dup:
      return "radix 16 dup";
    case PlannedKernel::kRadix16Tiled:
      return "radix 16 tiled";
    case PlannedKernel::kRadix9:
      return "radix 9";
    case PlannedKernel::kRadix25:
      return "radix 25";
    case PlannedKernel::kRadix49:
      return "radix 49";
    case PlannedKernel::kOddPair:
      return "odd pair";
    case PlannedKernel::kOdd:
      return "odd";
  }
  return "?";
}

// The first `steps` steps of `whole`'s schedule.
template <class Real>
wispen::FftPlan<Real> prefix_plan(const wispen::FftPlan<Real>& whole, std::size_t steps) {
  wispen::FftPlan<Real> prefix = whole;
  // The schedule is run step by step even for the lengths that are otherwise one call.
  prefix.compile_time_call = prefix.compile_time_call_512 = false;
  prefix.steps.resize(steps);
  return prefix;
}

using wispen::bench::median;

template <class Real>
void profile(int n, bool has_512) {
  using C = std::complex<Real>;
  const char* precision = sizeof(Real) == 8 ? "double" : "float";
  if (n < 2 || !wispen::is_fast_length(n)) {
    std::printf("\n%s %d: not a length of the planned transform, skipped\n", precision, n);
    return;
  }
  const wispen::FftPlan<Real> whole = wispen::build_fft_plan<Real>(n, false);
  wispen::AlignedVector<C> in(n), out(n), scratch_a(n), scratch_b(n);
  std::mt19937 gen(n);
  std::uniform_real_distribution<Real> dist(-1, 1);
  for (C& v : in) v = {dist(gen), dist(gen)};
  const std::size_t count = whole.steps.size();
  std::vector<wispen::FftPlan<Real>> prefixes;
  for (std::size_t k = 1; k <= count; ++k) prefixes.push_back(prefix_plan(whole, k));
  const KernelWidth widths[2] = {KernelWidth::k256, KernelWidth::k512};
  const int width_count = has_512 ? 2 : 1;
  // Many short rounds, each timing every prefix at both widths: this machine's speed changes
  // for seconds at a time, so a step's time is a difference within one round, and the figures
  // are medians over the rounds.
  constexpr int kRounds = 15;
  // [width][k]: step k's time (k = count: all steps), round by round
  std::vector<std::vector<double>> step_times[2] = {std::vector<std::vector<double>>(count + 1),
                                                    std::vector<std::vector<double>>(count + 1)};
  const wispen::FftPremultiplier<Real> none{};
  for (int round = 0; round < kRounds; ++round) {
    for (int w = 0; w < width_count; ++w) {
      wispen::simd::force_kernel_width_for_tests(widths[w]);
      double before = 0;
      for (std::size_t k = 1; k <= count; ++k) {
        const double seconds = wispen::bench::seconds_per_call(
            [&] {
              wispen::fft_execute<Real>(in.data(), out.data(), n, &prefixes[k - 1], false, Real(1),
                                        scratch_a.data(), scratch_b.data(), &none);
            },
            3, 0.002);
        step_times[w][k - 1].push_back(seconds - before);
        before = seconds;
      }
      step_times[w][count].push_back(before);
    }
  }
  if (!has_512) {
    for (std::size_t k = 0; k <= count; ++k) step_times[1][k] = step_times[0][k];
  }
  std::printf("\n%s %d (radices", precision, n);
  for (int p : whole.radices) std::printf(" %d", p);
  std::printf("): us per call\n%16s %6s %8s %10s %10s %8s\n", "step", "stage", "span", "256-bit",
              "512-bit", "512/256");
  for (std::size_t k = 0; k < count; ++k) {
    const wispen::PlannedStep& step = whole.steps[k];
    const double t256 = median(step_times[0][k]), t512 = median(step_times[1][k]);
    std::printf("%16s %6d %8d %10.3f %10.3f %8.2f\n", kernel_name(step.kernel), step.stage, step.m,
                t256 * 1e6, t512 * 1e6, t256 > 0 ? t512 / t256 : 0.0);
  }
  const double total256 = median(step_times[0][count]), total512 = median(step_times[1][count]);
  std::printf("%16s %6s %8s %10.3f %10.3f %8.2f\n", "all steps", "", "", total256 * 1e6,
              total512 * 1e6, total256 > 0 ? total512 / total256 : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  // Long rows run their steps on the worker pool unless the engine is held to one thread.
  wispen::thread_setting.store(1);
  const bool has_512 = wispen::simd::force_kernel_width_for_tests(KernelWidth::k512);
  std::printf("planned transform step by step; %s\n",
              has_512 ? "512-bit kernels available"
                      : "only the 256-bit kernels available (both columns show them)");
  if (argc < 2) {
    for (int n : {1000, 1024, 4096, 30030}) profile<double>(n, has_512);
    for (int n : {1000, 1024, 4096, 30030}) profile<float>(n, has_512);
    return 0;
  }
  const bool single = std::strcmp(argv[1], "f") == 0;
  const int first = single || std::strcmp(argv[1], "d") == 0 ? 2 : 1;
  for (int i = first; i < argc; ++i) {
    const int n = std::atoi(argv[i]);
    if (single) {
      profile<float>(n, has_512);
    } else {
      profile<double>(n, has_512);
    }
  }
  return 0;
}
