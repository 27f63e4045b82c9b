// Host cost of GPU FFT planning, on the stand-in CUDA driver: ns per call of every planner and
// finishing function (the median over a grid of lengths, float and double), and the first build
// and the hit of the device twiddle tables for 2^10, 2^16, 2^20 and a Rader length, with the
// heap allocations per hit (goal 0: no string, no vector on a hit). Goal: a finished frame plan
// in at most 1 µs. The reference of the same run is an empty call through std::function.
//
// Usage: bench_planning
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <vector>

#include "codegen/kernels/fft_radix_plan.h"
#include "codegen/kernels/frame_plan.h"
#include "codegen/kernels/rader_tables.h"
#include "cuda_like/ops/twiddle_tables.h"
#include "cuda_like/routes.h"
#include "heap_counter.h"
#include "standin_bench_support.h"

namespace {

using namespace wispen;

volatile long g_sink = 0;

// Best ns per call over three rounds of at least 5 ms each: the planners' calls are short.
double ns_per_call(const std::function<void()>& call) {
  return bench::seconds_per_call(call, 3, 0.005) * 1e9;
}

const int kPow2[] = {256, 512, 1024, 2048, 4096, 16384, 65536};
const int kOther[] = {400, 1000, 1001, 1025, 2000, 4097, 7919, 44100};

// Median ns per call of `call(n, prec)` over the lengths and both precisions.
void median_row(const char* what, const int* lengths, std::size_t count,
                const std::function<void(int, Precision)>& call, double reference_ns) {
  std::vector<double> ns;
  for (const Precision prec : {Precision::kFloat, Precision::kDouble}) {
    for (std::size_t i = 0; i < count; ++i) {
      ns.push_back(ns_per_call([&] { call(lengths[i], prec); }));
    }
  }
  std::sort(ns.begin(), ns.end());
  const double median = ns[ns.size() / 2];
  std::printf("%-32s %10.1f %10.1f\n", what, median, median / reference_ns);
}

void table_row(const char* what, const std::function<devptr_t()>& get) {
  const double first_us = bench::seconds_once([&] { get(); }) * 1e6;
  const double hit_ns = ns_per_call([&] { g_sink = g_sink + static_cast<long>(get()); });
  const long heap = bench::heap_allocations();
  for (int i = 0; i < 10000; ++i) get();
  std::printf("%-32s %12.1f %10.1f %12.4f\n", what, first_us, hit_ns,
              (bench::heap_allocations() - heap) / 1e4);
}

}  // namespace

int main() {
  const std::optional<bench::Standin> standin = bench::open_standin("bench_planning");
  if (!standin) return 1;
  const device_handle_t dev = ensure_device(0);
  const std::size_t np = std::size(kPow2);
  const std::size_t no = std::size(kOther);
  std::vector<int> all(std::begin(kPow2), std::end(kPow2));
  all.insert(all.end(), std::begin(kOther), std::end(kOther));

  const std::function<void()> empty = [] { g_sink = g_sink + 1; };
  const double reference_ns = ns_per_call(empty);
  std::printf("reference: empty std::function call %.1f ns\n\n", reference_ns);
  std::printf("%-32s %10s %10s\n", "function", "ns/call", "x ref");
  median_row(
      "factorize_fft_radices", all.data(), all.size(),
      [](int n, Precision) {
        int left = 0;
        g_sink = g_sink + static_cast<long>(factorize_fft_radices(n, false, left).size());
      },
      reference_ns);
  median_row(
      "rader_scratch_elems", all.data(), all.size(),
      [](int n, Precision) { g_sink = g_sink + rader_scratch_elems(n); }, reference_ns);
  median_row(
      "fft_smem_bytes", all.data(), all.size(),
      [](int n, Precision p) { g_sink = g_sink + fft_smem_bytes(n, p); }, reference_ns);
  median_row(
      "four_step_split (49152)", all.data(), all.size(),
      [](int n, Precision p) { g_sink = g_sink + four_step_split(n, p, 49152).first; },
      reference_ns);
  median_row(
      "find_split_with_small_radices", kOther, no,
      [](int n, Precision) {
        int e = 0;
        std::vector<int> seq;
        g_sink = g_sink + find_split_with_small_radices(n, 5, 25, e, seq);
      },
      reference_ns);
  median_row(
      "needs_bluestein", all.data(), all.size(),
      [](int n, Precision) { g_sink = g_sink + needs_bluestein(n); }, reference_ns);
  median_row(
      "coop_rader_eligible", kOther, no,
      [](int n, Precision p) { g_sink = g_sink + coop_rader_eligible(n, p == Precision::kDouble); },
      reference_ns);
  median_row(
      "route_fits_smem", all.data(), all.size(),
      [&](int n, Precision p) { g_sink = g_sink + route_fits_smem(n, p, dev); }, reference_ns);
  median_row(
      "make_pow2_frame_plan", kPow2, np,
      [](int n, Precision p) {
        g_sink = g_sink +
                 make_pow2_frame_plan(p, n, n / 4, n / 2, 0, 1, 0, 0, 0, 1e-10, 0, 0, p, 49152).fpb;
      },
      reference_ns);
  median_row(
      "make_ept_frame_plan", kOther, no,
      [](int n, Precision p) {
        g_sink = g_sink + make_ept_frame_plan(p, n, n / 4, n / 2, 0, 1, 0, 1e-10, p, 49152, 0).tpf;
      },
      reference_ns);
  median_row(
      "make_stft_frame_plan", all.data(), all.size(),
      [&](int n, Precision p) {
        g_sink = g_sink + make_stft_frame_plan(p, n, n / 4, n / 2, 0, 1, 2, 1e-10, dev, {}).fpb;
      },
      reference_ns);
  median_row(
      "make_mel_frame_plan", all.data(), all.size(),
      [&](int n, Precision p) {
        g_sink =
            g_sink + make_mel_frame_plan(p, n, n / 4, n / 2, 0, 1, 2, 1e-10, 128, 2.0, dev, {}).fpb;
      },
      reference_ns);
  median_row(
      "default_adjoint_plan", all.data(), all.size(),
      [](int n, Precision p) {
        g_sink = g_sink + default_adjoint_plan(p, n, n / 4, 10, WindowArg{}).ept;
      },
      reference_ns);

  std::printf("\n%-32s %12s %10s %12s\n", "twiddle table", "first (us)", "hit (ns)",
              "heap allocs/hit");
  table_row("fft f64 2^10", [] { return fft_twiddle_table_f64(1 << 10, 0); });
  table_row("fft f64 2^16", [] { return fft_twiddle_table_f64(1 << 16, 0); });
  table_row("fft f64 2^20", [] { return fft_twiddle_table_f64(1 << 20, 0); });
  table_row("fft f64 7919 (Rader 7919)", [] { return fft_twiddle_table_f64(7919, 7919); });
  table_row("fft f32 2^16 placeholder", [] { return fft_twiddle_table_f32(1 << 16, 0); });
  table_row("split f64 2^16", [] { return split_twiddle_table_f64(1 << 16); });
  return 0;
}
