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
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cuda/nvrtc_api.h"
#include "cuda/nvrtc_compile.h"
#include "cuda_like/ops/fft/half_length_fft.h"
#include "heap_counter.h"
#include "standin_bench_support.h"

namespace {

using namespace wispen;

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
  const std::optional<bench::Standin> standin = bench::load_standin(
      "bench_half_length",
      new bench::IdleExecutor({"wispen_fft", "wispen_rfft2", "wispen_rpack", "wispen_rsplit"}));
  if (!standin) return 1;
  const cuda_dl::NvrtcApi* nv = standin->nvrtc;
  const device_handle_t dev = ensure_device(0);
  const int max_shared = max_shared_per_block(dev);
  // Fake device addresses: the executor touches no memory.
  const devptr_t x = 0x100000, out = 0x200000;
  const std::int64_t rows = 7;

  std::printf("%-20s %4s %6s %8s %9s %11s %10s %10s %7s %8s\n", "path", "prec", "n", "kernels",
              "gen (ms)", "nvrtc (ms)", "call (us)", "bare (us)", "ratio", "allocs");
  for (const Case& c : kCases) {
    const std::vector<HalfLengthStep> steps = plan_of(c, max_shared);
    const double gen = bench::seconds_per_call([&] {
      for (const HalfLengthStep& s : steps) s.generate();
    });
    double compile = 0;
    for (const HalfLengthStep& s : steps) {
      const std::string source = s.generate().source;
      compile += bench::seconds_once(
          [&] { cuda_dl::compile_kernel_image(*nv, source, "bench_half_length", 8, 6); });
    }
    const auto call = [&] {
      if (c.dbl) {
        rfft_half_complex_f64(x, out, rows, c.n, c.inverse, 0, nullptr, c.storage);
      } else {
        rfft_half_complex_f32(x, out, rows, c.n, c.inverse, 0, nullptr, c.storage);
      }
    };
    call();  // compiles or loads from disk, fills the kernel and table caches
    const long launches_before = bench::idle_launches();
    call();
    const long launches = bench::idle_launches() - launches_before;
    const long allocs_before = bench::heap_allocations();
    long calls = 0;
    const double warm = bench::seconds_per_call([&] {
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
    const double bare = bench::seconds_per_call([&] {
      for (std::size_t i = 0; i < steps.size(); ++i) {
        launch_kernel(fns[i], steps[i].grid_x, static_cast<std::uint32_t>(rows), steps[i].block,
                      steps[i].shared, args, "bench", nullptr);
      }
    });
    std::printf("%-20s %4s %6d %8ld %9.3f %11.1f %10.3f %10.3f %7.2f %8.1f\n", c.path,
                bench::precision_name(c.storage == 0, c.dbl), c.n, launches, gen * 1e3,
                compile * 1e3, warm * 1e6, bare * 1e6, warm / bare, allocs);
  }
  std::printf(
      "call / bare is the route's host overhead over the checked launches of its kernels (the\n"
      "route is never in a launch cache: each call plans, looks its kernels and tables up and\n"
      "takes its scratch from the pool). allocs are heap allocations per call. No device speed "
      "here.\n");
  standin->install(nullptr);
  return 0;
}
