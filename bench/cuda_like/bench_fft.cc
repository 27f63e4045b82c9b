// Host side of the GPU FFT drivers on the stand-in CUDA driver with an executor that runs
// nothing (no device speed is measured here: there is no device). Per route and precision:
// launches per call; generation time of the kernel text; NVRTC compile time cold (the real
// compiler behind the stand-in NVRTC) and warm in process (the kernel lookup's hit); and the
// host time of a warm resident call (a launch-cache hit) with its heap allocations, beside a bare
// checked launch of the same function measured in the same run (the ratio is the driver's
// overhead over the launch itself). Global-memory traffic is not counted here: the native routes
// read each input and write each output once by construction (one launch, ratio 1).
//
// Usage: bench_fft
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "cuda/nvrtc_api.h"
#include "cuda/nvrtc_compile.h"
#include "cuda_like/ops/fft/fft_c2c_driver.h"
#include "cuda_like/ops/fft/rfft_driver.h"
#include "heap_counter.h"
#include "standin_bench_support.h"

namespace {

using namespace wispen;

struct Case {
  const char* route;
  bool real, dbl, inverse, half, pair;
  int n;
};

constexpr Case kCases[] = {
    {"complex EPT", false, true, false, false, false, 64},
    {"complex three-pass", false, true, false, false, false, 343},
    {"complex paired half", false, false, false, true, true, 1024},
    {"complex register", false, true, false, false, false, 4096},
    {"complex register", false, false, false, false, false, 8192},
    {"complex shared memory", false, true, false, false, false, 1024},
    {"complex shared memory (Rader)", false, false, true, false, false, 17},
    {"real tiny", true, true, false, false, false, 3},
    {"real register", true, true, false, false, false, 1024},
    {"real shared memory", true, false, true, false, false, 1024},
    {"real register (odd)", true, true, false, false, false, 15},
};

void enqueue(const Case& c, devptr_t x, devptr_t out, std::uint64_t rows) {
  if (c.real) {
    if (c.dbl) {
      rfft_enqueue_f64(x, out, rows, c.n, c.inverse, false, 0, nullptr, nullptr);
    } else {
      rfft_enqueue_f32(x, out, rows, c.n, c.inverse, c.half, 0, nullptr, nullptr);
    }
  } else if (c.dbl) {
    fft_c2c_enqueue_f64(x, out, rows, c.n, c.inverse, false, 0, nullptr, nullptr, false);
  } else {
    fft_c2c_enqueue_f32(x, out, rows, c.n, c.inverse, c.half, 0, nullptr, nullptr, c.pair);
  }
}

}  // namespace

int main() {
  const std::optional<bench::Standin> standin = bench::load_standin(
      "bench_fft",
      new bench::IdleExecutor({"wispen_fft", "wispen_rfft", "wispen_irfft", "wispen_rfft_tiny"}));
  if (!standin) return 1;
  const cuda_dl::NvrtcApi* nv = standin->nvrtc;
  const device_handle_t dev = ensure_device(0);
  const devptr_t x = 0x100000, out = 0x200000;

  std::printf("%-30s %4s %6s %8s %9s %11s %10s %9s %9s %7s %11s\n", "route", "prec", "n",
              "launches", "gen (ms)", "nvrtc (ms)", "warm (us)", "hit (us)", "bare (us)", "allocs",
              "bare allocs");
  for (const Case& c : kCases) {
    const ShapeHint none{};
    FftKernelPlan plan;
    const double gen = bench::seconds_per_call([&] {
      if (c.n < 4) {
        plan.kernel.source.clear();
      } else if (c.real) {
        plan = c.dbl ? plan_rfft<double>(c.n, c.inverse, c.half, none, dev)
                     : plan_rfft<float>(c.n, c.inverse, c.half, none, dev);
      } else {
        plan = c.dbl ? plan_fft_c2c<double>(c.n, c.inverse, c.half, c.pair, none, dev)
                     : plan_fft_c2c<float>(c.n, c.inverse, c.half, c.pair, none, dev);
      }
    });
    double compile = 0;
    if (!plan.kernel.source.empty()) {
      compile = bench::seconds_once(
          [&] { cuda_dl::compile_kernel_image(*nv, plan.kernel.source, "bench_fft", 8, 6); });
    }
    enqueue(c, x, out, 7);  // first call: plans, compiles or loads from disk, fills the cache
    double warm = 0;
    if (!plan.kernel.source.empty()) {
      const std::string key = plan.kernel.key;
      warm = bench::seconds_per_call([&] {
        get_function(
            key, dev, [&] { return plan.kernel.source; }, plan.kernel.launch.entry.c_str());
      });
    }
    const long launches_before = bench::idle_launches();
    enqueue(c, x, out, 7);
    const long launches = bench::idle_launches() - launches_before;
    const long allocs_before = bench::heap_allocations();
    const double hit = bench::seconds_per_call([&] { enqueue(c, x, out, 7); });
    const long allocs_after = bench::heap_allocations();
    const long hit_calls = bench::idle_launches() - launches_before - launches;
    // The bare launch of the same kernel, geometry from its contract.
    double bare = 0;
    double bare_allocs = 0;
    if (!plan.kernel.source.empty()) {
      const kernel_function_t fn = get_function(
          plan.kernel.key, dev, [&] { return plan.kernel.source; },
          plan.kernel.launch.entry.c_str());
      devptr_t a = x, b = out, tw = 0;
      int rows = 7;
      void* args[] = {&a, &b, &tw, &rows};
      const auto bare_call = [&] {
        launch_kernel(fn, plan.kernel.launch.grid_x(7), 1, plan.kernel.launch.block,
                      plan.kernel.launch.shared_bytes, args, "bench", nullptr);
      };
      bare = bench::seconds_per_call(bare_call);
      bare_allocs = bench::allocations_per_call(bare_call);
    }
    std::printf("%-30s %4s %6d %8ld %9.3f %11.1f %10.3f %9.3f %9.3f %7.3f %11.3f\n", c.route,
                bench::precision_name(c.half, c.dbl), c.n, launches, gen * 1e3, compile * 1e3,
                warm * 1e6, hit * 1e6, bare * 1e6,
                hit_calls > 0 ? static_cast<double>(allocs_after - allocs_before) /
                                    static_cast<double>(hit_calls)
                              : 0.0,
                bare_allocs);
  }
  std::printf(
      "hit / bare is the driver's host overhead over the checked launch. allocs are heap\n"
      "allocations per hit-path call, bare allocs those of the bare launch (the stand-in's own\n"
      "launch log): the driver's share is the difference (goal 0). No device speed here.\n");
  standin->install(nullptr);
  return 0;
}
