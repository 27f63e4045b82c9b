// Complex forward transforms of the engine's batch entry points against MKL's DFTI and FFTW
// (FFTW_MEASURE plans, its threads library) in the same run, out of place, float and double,
// at one thread and at `threads` (default 8): single rows of the usual FFT benchmark sizes, the
// lengths 24 .. 30030, the primes 97, 1009, 4093 and 65537, and the batches 1000 × 1024,
// 100 × 4096 and 16 × 65536. Ours runs at both kernel widths where the processor has AVX-512.
// MKL_NUM_THREADS and the engine's thread setting are set alike for each count. Ratios are the
// reference's time over ours (above 1: ours faster); "best" is the faster of MKL and FFTW. The
// contenders take turns in 15 rounds (9 on several threads); a row shows each one's median time
// and the median of each round's own ratios, with the quarter points of "best", so that a
// stretch of seconds in which the machine runs slow weighs on all contenders alike. Every
// contender's output is checked against FFTW's before it is timed; a case that differs is left
// out and makes the run exit with status 1. The head of the output names the libraries and the
// processor (model name and AVX-512 flags).
//
// Usage: bench_engine_mkl [threads]
#include <fftw3.h>
#include <mkl_dfti.h>
#include <mkl_service.h>

#include <algorithm>
#include <chrono>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_check.h"
#include "bench_timing.h"
#include "common/thread_settings.h"
#include "engine/fft/batch.h"
#include "engine/simd/kernel_width.h"
#include "fftw_precision.h"

namespace {

using wispen::simd::KernelWidth;

int refused = 0;
bool has_512 = false;

// MKL's name of each precision.
template <class Real>
constexpr DFTI_CONFIG_VALUE kMklPrecision = sizeof(Real) == 8 ? DFTI_DOUBLE : DFTI_SINGLE;

// A committed MKL descriptor for `rows` out-of-place forward transforms of length n.
class MklPlan {
 public:
  MklPlan(DFTI_CONFIG_VALUE precision, int n, int rows) {
    const MKL_LONG length = n, distance = n, count = rows;
    ok_ = DftiCreateDescriptor(&handle_, precision, DFTI_COMPLEX, 1, length) == 0 &&
          DftiSetValue(handle_, DFTI_PLACEMENT, DFTI_NOT_INPLACE) == 0 &&
          DftiSetValue(handle_, DFTI_NUMBER_OF_TRANSFORMS, count) == 0 &&
          DftiSetValue(handle_, DFTI_FWD_DISTANCE, distance) == 0 &&
          DftiSetValue(handle_, DFTI_BWD_DISTANCE, distance) == 0 &&
          DftiCommitDescriptor(handle_) == 0;
  }
  ~MklPlan() {
    if (handle_ != nullptr) DftiFreeDescriptor(&handle_);
  }
  MklPlan(const MklPlan&) = delete;
  MklPlan& operator=(const MklPlan&) = delete;

  bool ok() const { return ok_; }
  template <class C>
  void execute(C* in, C* out) const {
    DftiComputeForward(handle_, in, out);
  }

 private:
  DFTI_DESCRIPTOR_HANDLE handle_ = nullptr;
  bool ok_ = false;
};

// One case's times, round by round (seconds).
struct Row {
  std::string label;
  std::vector<double> ours[2];  // 256-bit, 512-bit kernels
  std::vector<double> mkl, fftw;
};

void batch(const std::complex<double>* in, std::complex<double>* out, int rows, int n) {
  wispen::fft_batch_f64(in, out, rows, n, false);
}
void batch(const std::complex<float>* in, std::complex<float>* out, int rows, int n) {
  wispen::fft_batch_f32(in, out, rows, n, false);
}

template <class Real>
bool agrees(const char* who, const std::string& label, int n, const std::complex<Real>* got,
            const std::complex<Real>* want, std::size_t count) {
  const double error = wispen::bench::max_relative_error(got, want, count);
  const std::string what = std::string(who) + " " + label;
  if (wispen::bench::agrees(what.c_str(), n, error, wispen::bench::tolerance<Real>(n))) {
    return true;
  }
  ++refused;
  return false;
}

// A buffer of `count` values on 64-byte lines, as the XLA runtime hands buffers to our handlers
// (and as MKL asks for). FFTW's allocator gives 32-byte alignment here, which left each case's
// alignment, and with it its time, to the allocator's luck: a double row written off the
// 64-byte lines made our planned transform 1.3 to 1.8 times as slow at 2^12 to 2^15 points.
template <class C>
C* line_aligned(std::size_t count) {
  const std::size_t bytes = (sizeof(C) * count + 63) / 64 * 64;
  return static_cast<C*>(std::aligned_alloc(64, bytes));
}

template <class Real>
bool measure(int n, int rows, int threads, Row& row) {
  using C = std::complex<Real>;
  const std::size_t count = std::size_t(n) * rows;
  // Every contender reads and writes buffers of the same alignment.
  C* in = line_aligned<C>(count);
  C* ref = line_aligned<C>(count);
  C* ours = line_aligned<C>(count);
  C* mkl_out = line_aligned<C>(count);
  using F = wispen::bench::FftwPrecision<Real>;
  fftw_plan_with_nthreads(threads);
  fftwf_plan_with_nthreads(threads);
  auto plan = F::plan(n, rows, in, ref, FFTW_MEASURE);
  std::mt19937 gen(n + rows);
  std::uniform_real_distribution<Real> dist(-1, 1);
  for (std::size_t i = 0; i < count; ++i) in[i] = {dist(gen), dist(gen)};
  F::run(plan);
  MklPlan mkl(kMklPrecision<Real>, n, rows);
  bool ok = mkl.ok();
  if (!ok) {
    std::fprintf(stderr, "refused mkl %s: descriptor not committed\n", row.label.c_str());
    ++refused;
  }
  if (ok) {
    mkl.execute(in, mkl_out);
    ok = agrees("mkl", row.label, n, mkl_out, ref, count);
  }
  wispen::thread_setting.store(threads);
  const KernelWidth widths[2] = {KernelWidth::k256, KernelWidth::k512};
  for (int w = 0; w < (has_512 ? 2 : 1) && ok; ++w) {
    wispen::simd::force_kernel_width_for_tests(widths[w]);
    batch(in, ours, rows, n);
    ok = agrees(wispen::simd::kernel_width_name(widths[w]), row.label, n, ours, ref, count);
  }
  if (ok) {
    // Each library's idle threads keep spinning for a while after its calls (Intel's OpenMP
    // runtime 200 ms by default, our pool 20 ms), on the cores the next contender's threads need;
    // on several threads a contender is timed once the one before it has gone to sleep. FFTW's
    // threads wait without spinning, so MKL follows it directly.
    auto timed = [threads](int settle_ms, auto&& call) {
      if (threads > 1 && settle_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
      }
      return wispen::bench::seconds_per_call(call, 3, 0.002);
    };
    // Many short interleaved rounds: this machine's speed changes for seconds at a time (other
    // tenants), so each round's times are compared with each other, never across rounds.
    const int rounds = threads > 1 ? 9 : 15;
    for (int round = 0; round < rounds; ++round) {
      for (int w = 0; w < (has_512 ? 2 : 1); ++w) {
        wispen::simd::force_kernel_width_for_tests(widths[w]);
        row.ours[w].push_back(timed(w == 0 ? 250 : 0, [&] { batch(in, ours, rows, n); }));
      }
      row.fftw.push_back(timed(30, [&] { F::run(plan); }));
      row.mkl.push_back(timed(0, [&] { mkl.execute(in, mkl_out); }));
    }
    if (!has_512) row.ours[1] = row.ours[0];
  }
  F::destroy(plan);
  for (C* buffer : {in, ref, ours, mkl_out}) std::free(buffer);
  return ok;
}

// The processor the figures were taken on: its model name and AVX-512 flags, from the first
// processor of /proc/cpuinfo (a virtual machine's model number often says little by itself).
void print_processor() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line, model, wide_flags;
  while (std::getline(cpuinfo, line) && (model.empty() || wide_flags.empty())) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
    const std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
    if (key == "model name" && model.empty()) model = value;
    if (key == "flags" && wide_flags.empty()) {
      std::istringstream flags(value);
      for (std::string flag; flags >> flag;) {
        if (flag.rfind("avx512", 0) == 0) wide_flags += (wide_flags.empty() ? "" : " ") + flag;
      }
      if (wide_flags.empty()) wide_flags = "none";
    }
  }
  std::printf("processor: %s; AVX-512 flags: %s\n", model.empty() ? "unknown" : model.c_str(),
              wide_flags.empty() ? "unknown" : wide_flags.c_str());
}

using wispen::bench::median;

// The quarter points of v: the spread of a case's ratios over its rounds.
std::pair<double, double> quartiles(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? std::pair{0.0, 0.0} : std::pair{v[v.size() / 4], v[(3 * v.size()) / 4]};
}

// Round by round, f(round) for each round of the row.
template <class F>
std::vector<double> per_round(const Row& row, F&& f) {
  std::vector<double> values;
  for (std::size_t r = 0; r < row.mkl.size(); ++r) values.push_back(f(r));
  return values;
}

template <class Real>
void table(const char* precision, int threads) {
  std::vector<std::pair<int, int>> cases;  // (rows, n)
  for (int k = 4; k <= 20; ++k) cases.push_back({1, 1 << k});
  for (int n : {24, 60, 120, 1000, 3000, 10000, 30030, 97, 1009, 4093, 65537}) {
    cases.push_back({1, n});
  }
  for (auto [rows, n] : {std::pair{1000, 1024}, {100, 4096}, {16, 65536}}) {
    cases.push_back({rows, n});
  }
  mkl_set_num_threads(threads);
  std::printf("\nfft %s, %d thread(s): ours in us, ratios = theirs / ours (above 1: ours faster)\n",
              precision, threads);
  std::printf("%12s %10s %10s %8s %8s %8s %8s %13s\n", "case", "ours256 us", "ours512 us",
              "512/256", "mkl", "fftw", "best", "best q1-q3");
  std::vector<double> best_ratios;
  std::string below;
  for (auto [rows, n] : cases) {
    Row row;
    row.label = rows == 1 ? std::to_string(n) : std::to_string(rows) + "x" + std::to_string(n);
    if (!measure<Real>(n, rows, threads, row)) continue;
    // Times are medians over the rounds, ratios medians of each round's own ratio; "ours" is
    // the faster of our two widths in that round.
    auto ours = [&](std::size_t r) { return std::min(row.ours[0][r], row.ours[1][r]); };
    const std::vector<double> bests =
        per_round(row, [&](std::size_t r) { return std::min(row.mkl[r], row.fftw[r]) / ours(r); });
    const double best = median(bests);
    const auto [best_q1, best_q3] = quartiles(bests);
    best_ratios.push_back(best);
    char cell[48];
    if (best < 1) {
      std::snprintf(cell, sizeof cell, "%s%s %.2f", below.empty() ? "" : ", ", row.label.c_str(),
                    best);
      below += cell;
    }
    std::printf(
        "%12s %10.3f %10.3f %8.3f %8.2f %8.2f %8.2f %6.2f-%.2f\n", row.label.c_str(),
        median(row.ours[0]) * 1e6, median(row.ours[1]) * 1e6,
        median(per_round(row, [&](std::size_t r) { return row.ours[1][r] / row.ours[0][r]; })),
        median(per_round(row, [&](std::size_t r) { return row.mkl[r] / ours(r); })),
        median(per_round(row, [&](std::size_t r) { return row.fftw[r] / ours(r); })), best, best_q1,
        best_q3);
    std::fflush(stdout);
  }
  std::printf("median best/ours %.3f; rows below 1: %s\n", median(best_ratios),
              below.empty() ? "none" : below.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int many = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;
  fftw_init_threads();
  fftwf_init_threads();
  has_512 = wispen::simd::force_kernel_width_for_tests(KernelWidth::k512);
  if (std::strncmp(fftw_version, "fftw-", 5) != 0) {
    // MKL's runtime defines the fftw_* names too: linked first, it would stand in for FFTW.
    std::fprintf(stderr, "the fftw_* names resolve to \"%s\", not to FFTW\n", fftw_version);
    return 1;
  }
  char mkl_version[256] = {};
  mkl_get_version_string(mkl_version, sizeof mkl_version);
  std::printf("%s\n%s; %s kernels available\n", mkl_version, fftw_version,
              has_512 ? "512-bit" : "only 256-bit");
  print_processor();
  for (int threads : {1, many}) {
    table<float>("complex64", threads);
    table<double>("complex128", threads);
    if (many == 1) break;
  }
  return refused > 0 ? 1 : 0;
}
