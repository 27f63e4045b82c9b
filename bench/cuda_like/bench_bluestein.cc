// Host side of the GPU Bluestein routes on the stand-in CUDA driver with an executor that runs
// nothing (no device speed is measured here: there is no device). Per route and precision:
// launches per call; global bytes read + written per call divided by the minimum (input once,
// output once) from a per-kernel model (fused: the row in and out once; multi-kernel: every
// kernel reads and writes its scratch rows of M entries; tables not counted); generation time of
// the kernel texts; NVRTC compile time cold (the real compiler behind the stand-in NVRTC) of
// the route's own texts; and the host time of a warm call with its heap allocations, beside the
// bare checked launches of the same kernels measured in the same run.
//
// Usage: bench_bluestein
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cuda/nvrtc_api.h"
#include "cuda/nvrtc_compile.h"
#include "cuda_like/ops/fft/bluestein_fft.h"
#include "cuda_like/ops/fft/fft_c2c_driver.h"
#include "cuda_like/ops/fft/rfft_driver.h"
#include "heap_counter.h"
#include "standin_bench_support.h"

namespace {

using namespace wispen;

struct Case {
  const char* route;
  bool real, dbl, inverse, half;
  int n;
};

constexpr Case kCases[] = {
    {"fused complex", false, true, false, false, 1009},
    {"fused complex", false, false, false, false, 1009},
    {"fused complex", false, false, false, false, 4097},
    {"fused real forward", true, false, false, false, 1009},
    {"fused real inverse", true, false, true, false, 1009},
    {"multi-kernel real forward", true, true, false, false, 1009},
    {"multi-kernel real inverse", true, true, true, false, 1009},
    {"multi-kernel complex", false, false, false, true, 1009},
    {"multi-kernel real forward", true, false, false, true, 1009},
};

constexpr std::uint64_t kRows = 7;

void enqueue(const Case& c, devptr_t x, devptr_t out) {
  if (c.real) {
    if (c.dbl) {
      rfft_enqueue_f64(x, out, kRows, c.n, c.inverse, false, 0, nullptr, nullptr);
    } else {
      rfft_enqueue_f32(x, out, kRows, c.n, c.inverse, c.half, 0, nullptr, nullptr);
    }
  } else if (c.dbl) {
    fft_c2c_enqueue_f64(x, out, kRows, c.n, c.inverse, false, 0, nullptr, nullptr, false);
  } else {
    fft_c2c_enqueue_f32(x, out, kRows, c.n, c.inverse, c.half, 0, nullptr, nullptr, false);
  }
}

// Global bytes of one row through the route ÷ (input row + output row), from the kernels'
// access pattern: fused kernels read the row and write the result once; the multi-kernel
// route's pre kernel reads the row and writes M scratch entries, each length-M transform reads
// and writes them once, the multiply reads and writes them, the post kernel reads the first L
// and writes the result.
double traffic_ratio(const BluesteinRoutePlan& p) {
  const double scalar = p.io == Precision::kHalf ? 2 : (p.prec == Precision::kDouble ? 8 : 4);
  const double work = p.prec == Precision::kDouble ? 16 : 8;
  const double n = p.n, bins = p.n / 2 + 1;
  const double in = (p.mode == 0 ? 2 * n : p.mode == 1 ? n : 2 * bins) * scalar;
  const double out = (p.mode == 0 ? 2 * n : p.mode == 1 ? 2 * bins : n) * scalar;
  if (p.route != BluesteinRoute::kMultiKernel) return 1.0;
  const double L = p.mode == 1 ? bins : n;
  const double scratch = p.M * work;
  const double total = in + scratch + 2 * scratch + 2 * scratch + 2 * scratch + L * work + out;
  return total / (in + out);
}

}  // namespace

int main() {
  const std::optional<bench::Standin> standin = bench::load_standin(
      "bench_bluestein",
      new bench::IdleExecutor({"wispen_fft", "wispen_rfft", "wispen_irfft", "wispen_bgpre",
                               "wispen_bgmul", "wispen_bgpost"}));
  if (!standin) return 1;
  const cuda_dl::NvrtcApi* nv = standin->nvrtc;
  const device_handle_t dev = ensure_device(0);
  const devptr_t x = 0x100000, out = 0x200000;

  std::printf("%-27s %4s %5s %5s %8s %7s %9s %11s %9s %9s %7s %11s\n", "route", "prec", "n", "M",
              "launches", "bytes", "gen (ms)", "nvrtc (ms)", "call (us)", "bare (us)", "allocs",
              "bare allocs");
  for (const Case& c : kCases) {
    const int mode = c.real ? (c.inverse ? 2 : 1) : 0;
    const bool fused = !c.half && (mode == 0 || !c.dbl);
    const BluesteinRoutePlan plan =
        c.dbl ? plan_bluestein<double>(c.n, c.inverse, mode, c.half, fused, dev)
              : plan_bluestein<float>(c.n, c.inverse, mode, c.half, fused, dev);
    const std::vector<BluesteinKernel> kernels = bluestein_kernels(plan);
    std::vector<std::string> sources;
    const double gen = bench::seconds_per_call([&] {
      sources.clear();
      for (const BluesteinKernel& k : kernels) sources.push_back(k.source());
    });
    double compile = 0;
    for (const std::string& s : sources) {
      compile += bench::seconds_once([&] { cuda_dl::compile_kernel_image(*nv, s, "bench", 8, 6); });
    }
    enqueue(c, x, out);  // first call: plans, compiles or loads, builds the tables
    const long before = bench::idle_launches();
    enqueue(c, x, out);
    const long launches = bench::idle_launches() - before;
    const long allocs_before = bench::heap_allocations();
    const long calls_before = bench::idle_launches();
    const double call = bench::seconds_per_call([&] { enqueue(c, x, out); });
    const long calls = (bench::idle_launches() - calls_before) / std::max(launches, 1L);
    const double allocs = static_cast<double>(bench::heap_allocations() - allocs_before) /
                          static_cast<double>(std::max(calls, 1L));
    // The bare checked launches of the route's own kernels (the length-M transforms of the
    // multi-kernel route excluded), with dummy arguments.
    std::vector<kernel_function_t> fns;
    for (const BluesteinKernel& k : kernels) {
      fns.push_back(get_function(k.key, dev, k.source, k.name.c_str()));
    }
    devptr_t a = x, b = out, c3 = 0, c4 = 0, c5 = 0;
    double scale = 1;
    int rows = static_cast<int>(kRows);
    void* args[] = {&a, &b, &c3, &c4, &c5, &scale, &rows};
    const auto bare_call = [&] {
      for (const kernel_function_t fn : fns) launch_kernel(fn, 1, 1, 64, 0, args, "bench", nullptr);
    };
    const double bare = bench::seconds_per_call(bare_call);
    const double bare_allocs = bench::allocations_per_call(bare_call) *
                               static_cast<double>(launches) /
                               static_cast<double>(std::max<std::size_t>(fns.size(), 1));
    std::printf("%-27s %4s %5d %5d %8ld %7.2f %9.3f %11.1f %9.3f %9.3f %7.2f %11.2f\n", c.route,
                bench::precision_name(c.half, c.dbl), c.n, plan.M, launches, traffic_ratio(plan),
                gen * 1e3, compile * 1e3, call * 1e6, bare * 1e6, allocs, bare_allocs);
  }
  std::printf(
      "bytes: global bytes per call / (input + output), modelled per kernel, tables not counted.\n"
      "nvrtc: cold compile of the route's own texts (the multi-kernel route's length-M\n"
      "transforms are the complex driver's). call: a warm call's host time; bare: the bare\n"
      "launches of the route's own kernels; allocs: heap allocations per warm call, bare allocs\n"
      "those of as many bare launches (the stand-in's launch log). No device speed here.\n");
  standin->install(nullptr);
  return 0;
}
