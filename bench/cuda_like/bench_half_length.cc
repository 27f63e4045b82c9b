// Host side of the half-length real FFT route on the stand-in CUDA driver with an executor that
// runs nothing (no device speed is measured here: there is no device). Per path: kernels per
// call, generation time of all its texts, NVRTC compile time cold (the real compiler behind the
// stand-in NVRTC, summed over the texts), the host time of a warm resident call with its heap
// allocations, beside the bare checked launches of the same kernels measured in the same run
// (the ratio is the route's host overhead over the launches themselves). Global-memory traffic
// is counted by the counting executor in tests/python/nvrun_half_length_cases.py (two-kernel
// path: 2.02 x input + output for double n = 20000).
//
// Usage: bench_half_length
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cuda/nvrtc_api.h"
#include "cuda/nvrtc_compile.h"
#include "cuda_like/ops/fft/half_length_fft.h"
#include "heap_counter.h"
#include "module_executor.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace wispen;

std::atomic<long> g_launches{0};

class IdleModule final : public cuda_standin::LoadedModule {
 public:
  std::vector<std::string> kernel_names() const override {
    return {"wispen_fft", "wispen_rfft2", "wispen_rpack", "wispen_rsplit"};
  }
  cuda_dl::result_t launch(const cuda_standin::KernelLaunch&) override {
    g_launches.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
};

class IdleExecutor final : public cuda_standin::ModuleExecutor {
 public:
  std::unique_ptr<cuda_standin::LoadedModule> load(const void*, int, cuda_dl::result_t*) override {
    return std::make_unique<IdleModule>();
  }
};

// Best seconds per call over five rounds of at least 20 ms each.
double seconds_per_call(const std::function<void()>& call) {
  call();
  double best = 1e30;
  for (int round = 0; round < 5; ++round) {
    long reps = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    do {
      call();
      ++reps;
      elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < 0.02);
    best = std::min(best, elapsed / static_cast<double>(reps));
  }
  return best;
}

struct Case {
  const char* path;
  bool dbl, inverse;
  int storage, n;
};

constexpr Case kCases[] = {
    {"two kernels", true, false, 2, 32768},
    {"two kernels", false, false, 1, 65536},
    {"two kernels, half", false, false, 0, 32768},
    {"fallback", true, false, 2, 16632},
    {"inverse", true, true, 2, 32768},
    {"inverse", false, true, 1, 65536},
};

std::vector<HalfLengthStep> plan_of(const Case& c, int max_shared) {
  return c.dbl ? plan_half_length<double>(c.n, c.inverse, c.storage, max_shared)
               : plan_half_length<float>(c.n, c.inverse, c.storage, max_shared);
}

}  // namespace

int main() {
  setenv("WISPEN_CUDA_PATH", WISPEN_BENCH_CUDA_STANDIN, 1);
  setenv("WISPEN_NVRTC_PATH", WISPEN_BENCH_NVRTC_STANDIN, 0);
  void* standin = dlopen(WISPEN_BENCH_CUDA_STANDIN, RTLD_NOW | RTLD_GLOBAL);
  if (standin == nullptr) {
    std::fprintf(stderr, "bench_half_length: %s\n", dlerror());
    return 1;
  }
  auto install = reinterpret_cast<void (*)(void*)>(dlsym(standin, "cuda_standin_install_executor"));
  install(new IdleExecutor());
  const cuda_dl::NvrtcApi* nv = cuda_dl::nvrtc_api();
  if (nv == nullptr) {
    std::fprintf(stderr, "bench_half_length: no NVRTC\n");
    return 1;
  }
  const device_handle_t dev = ensure_device(0);
  const int max_shared = max_shared_per_block(dev);
  // Fake device addresses: the executor touches no memory.
  const devptr_t x = 0x100000, out = 0x200000;
  const std::int64_t rows = 7;

  std::printf("%-20s %4s %6s %8s %9s %11s %10s %10s %7s %8s\n", "path", "prec", "n", "kernels",
              "gen (ms)", "nvrtc (ms)", "call (us)", "bare (us)", "ratio", "allocs");
  for (const Case& c : kCases) {
    const std::vector<HalfLengthStep> steps = plan_of(c, max_shared);
    const double gen = seconds_per_call([&] {
      for (const HalfLengthStep& s : steps) s.generate();
    });
    double compile = 0;
    for (const HalfLengthStep& s : steps) {
      const std::string source = s.generate().source;
      const auto start = Clock::now();
      cuda_dl::compile_kernel_image(*nv, source, "bench_half_length", 8, 6);
      compile += std::chrono::duration<double>(Clock::now() - start).count();
    }
    const auto call = [&] {
      if (c.dbl) {
        rfft_half_complex_f64(x, out, rows, c.n, c.inverse, 0, nullptr, c.storage);
      } else {
        rfft_half_complex_f32(x, out, rows, c.n, c.inverse, 0, nullptr, c.storage);
      }
    };
    call();  // compiles or loads from disk, fills the kernel and table caches
    const long launches_before = g_launches.load();
    call();
    const long launches = g_launches.load() - launches_before;
    const long allocs_before = bench::heap_allocations();
    long calls = 0;
    const double warm = seconds_per_call([&] {
      call();
      ++calls;
    });
    const double allocs =
        static_cast<double>(bench::heap_allocations() - allocs_before) / static_cast<double>(calls);
    // The bare launches of the same kernels with the plan's geometry.
    std::vector<kernel_function_t> fns;
    for (const HalfLengthStep& s : steps) {
      fns.push_back(get_function(
          s.key, dev, [&] { return s.generate().source; }, s.entry.c_str()));
    }
    devptr_t a = x, b = out, tw = 0;
    int nrows = static_cast<int>(rows);
    void* args[] = {&a, &b, &tw, &nrows};
    const double bare = seconds_per_call([&] {
      for (std::size_t i = 0; i < steps.size(); ++i) {
        launch_kernel(fns[i], steps[i].grid_x, static_cast<std::uint32_t>(rows), steps[i].block,
                      steps[i].shared, args, "bench", nullptr);
      }
    });
    std::printf("%-20s %4s %6d %8ld %9.3f %11.1f %10.3f %10.3f %7.2f %8.1f\n", c.path,
                c.storage == 0 ? "half"
                : c.dbl        ? "f64"
                               : "f32",
                c.n, launches, gen * 1e3, compile * 1e3, warm * 1e6, bare * 1e6, warm / bare,
                allocs);
  }
  std::printf(
      "call / bare is the route's host overhead over the checked launches of its kernels (the\n"
      "route is never in a launch cache: each call plans, looks its kernels and tables up and\n"
      "takes its scratch from the pool). allocs are heap allocations per call. No device speed "
      "here.\n");
  install(nullptr);
  return 0;
}
