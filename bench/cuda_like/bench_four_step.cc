// The complex FFT's four-step route (two passes over a scratch block) on the stand-in CUDA
// driver; no device speed is measured here: there is no device. Per length and precision:
// launches per call; global bytes read + written over the minimum (input once, output once),
// counted by the executor's counting build on device 1 with the table reads beside them;
// generation time of both pass texts; NVRTC compile time of both texts cold (the real compiler
// behind the stand-in NVRTC) and warm in process (the kernel lookup's hit); and the host time of
// a resident call with its heap allocations on device 0 (an executor that runs nothing), beside
// the bare checked launches of the same two functions measured in the same run; and the load of
// both texts from the disk cache on device 2 (warm from disk: no NVRTC).
//
// Usage: bench_four_step
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cuda/nvrtc_api.h"
#include "cuda/nvrtc_compile.h"
#include "cuda_like/ops/fft/fft_c2c_driver.h"
#include "cuda_like/ops/fft/four_step_fft.h"
#include "heap_counter.h"
#include "standin_bench_support.h"

namespace {

using namespace wispen;

struct Case {
  bool dbl, half;
  int n;
  const char* why;
};

// Powers of two by the length test, a long other length, and a row the shared-memory route
// cannot hold (double 7000).
constexpr Case kCases[] = {
    {true, false, 16384, "length"}, {true, false, 65536, "length"}, {false, false, 32768, "length"},
    {false, true, 32768, "length"}, {true, false, 10000, "length"}, {true, false, 7000, "fallback"},
};
constexpr int kRows = 2;

void enqueue(const Case& c, devptr_t x, devptr_t out, int device) {
  if (c.dbl) {
    fft_c2c_enqueue_f64(x, out, kRows, c.n, false, false, device, nullptr, nullptr, false);
  } else {
    fft_c2c_enqueue_f32(x, out, kRows, c.n, false, c.half, device, nullptr, nullptr, false);
  }
}

}  // namespace

int main() {
  setenv("WISPEN_TEST_CUDA_DEVICES", "8.6,8.6,8.6", 1);  // read when the stand-in loads
  // No executor yet: each case installs the idle one for device 0's measurements only.
  const std::optional<bench::Standin> s = bench::load_standin("bench_four_step", nullptr);
  if (!s) return 1;
  const auto count_launches = s->control<void(int)>("cuda_standin_count_launches");
  const auto launch_counts = s->control<int(size_t, StandinCounts*)>("cuda_standin_launch_counts");
  const auto launch_count = s->control<size_t()>("cuda_standin_launch_count");
  const auto clear_log = s->control<void()>("cuda_standin_clear_log");
  const cuda_dl::NvrtcApi* nv = s->nvrtc;
  if (!count_launches || !launch_counts) {
    std::fprintf(stderr, "bench_four_step: no stand-in controls\n");
    return 1;
  }
  const device_handle_t dev = ensure_device(0);
  const int limit = max_shared_per_block(dev);

  std::printf("%-5s %6s %-8s %9s %8s %6s %6s %9s %11s %10s %10s %9s %9s %7s %7s\n", "prec", "n",
              "route", "split", "launches", "data", "table", "gen (ms)", "nvrtc (ms)", "disk (ms)",
              "warm (us)", "call (us)", "bare (us)", "allocs", "bare");
  for (const Case& c : kCases) {
    const int storage = c.half ? 0 : (c.dbl ? 2 : 1);
    const auto plan = [&] {
      return c.dbl ? plan_four_step<double>(c.n, false, storage, storage, limit)
                   : plan_four_step<float>(c.n, false, storage, storage, limit);
    };
    const FourStepPlan p = plan();
    std::string texts[2];
    const double gen = bench::seconds_per_call([&] {
      for (int pass = 0; pass < 2; ++pass) {
        texts[pass] =
            (c.dbl ? four_step_pass_kernel<double>(p, pass) : four_step_pass_kernel<float>(p, pass))
                .source;
      }
    });
    const double compile = bench::seconds_once([&] {
      for (const std::string& t : texts) cuda_dl::compile_kernel_image(*nv, t, "bench", 8, 6);
    });

    // Device 0: the host side, kernels loaded by an executor that runs nothing.
    s->install(new bench::IdleExecutor({"wispen_fft"}));
    const devptr_t x = 0x100000, out = 0x200000;
    ensure_device(0);
    enqueue(c, x, out, 0);  // compiles or loads from disk
    const double warm = bench::seconds_per_call([&] {
      get_function(
          p.key_a, dev, [&] { return texts[0]; }, "wispen_fft");
      get_function(
          p.key_b, dev, [&] { return texts[1]; }, "wispen_fft");
    });
    const long launches_before = bench::idle_launches();
    enqueue(c, x, out, 0);
    const long launches = bench::idle_launches() - launches_before;
    const long allocs_before = bench::heap_allocations();
    const long calls_before = bench::idle_launches();
    const double call = bench::seconds_per_call([&] { enqueue(c, x, out, 0); });
    const long calls = (bench::idle_launches() - calls_before) / std::max(launches, 1L);
    const double allocs =
        static_cast<double>(bench::heap_allocations() - allocs_before) / std::max(calls, 1L);
    const kernel_function_t fa = get_function(
        p.key_a, dev, [&] { return texts[0]; }, "wispen_fft");
    const kernel_function_t fb = get_function(
        p.key_b, dev, [&] { return texts[1]; }, "wispen_fft");
    devptr_t a = x, b = out, tw = 0;
    int rows = kRows;
    void* args[] = {&a, &b, &tw, &rows};
    const auto bare_call = [&] {
      launch_kernel(fa, static_cast<unsigned>(p.n1 / p.f), kRows,
                    static_cast<unsigned>(p.threads_a), p.shared_a, args, "bench", nullptr);
      launch_kernel(fb, static_cast<unsigned>(p.n2 / p.e), kRows,
                    static_cast<unsigned>(p.threads_b), p.shared_b, args, "bench", nullptr);
    };
    const double bare = bench::seconds_per_call(bare_call);
    const double bare_allocs = bench::allocations_per_call(bare_call);
    // Device 2: both texts from the disk cache the first call on device 0 wrote.
    const device_handle_t dev2 = ensure_device(2);
    const double disk = bench::seconds_once([&] {
      for (const std::string& t : texts) compile_and_load(dev2, t, "wispen_fft");
    });
    s->install(nullptr);

    // Device 1: one call on the counting build over real blocks.
    const std::size_t elem = c.half ? 4 : (c.dbl ? 16 : 8);
    const std::size_t bytes = static_cast<std::size_t>(c.n) * kRows * elem;
    ensure_device(1);
    devptr_t dx = 0, dy = 0;
    cuda_dl::api().MemAlloc(&dx, bytes);
    cuda_dl::api().MemAlloc(&dy, bytes);
    cuda_dl::api().MemsetD8(dx, 0, bytes);
    count_launches(1);
    clear_log();
    enqueue(c, dx, dy, 1);
    cuda_dl::api().CtxSynchronize();
    double data = 0, table = 0;
    for (size_t i = 0; i < launch_count(); ++i) {
      StandinCounts counts{};
      launch_counts(i, &counts);
      for (int k = 0; k < 2; ++k) {
        data += static_cast<double>(counts.param_read[k] + counts.param_written[k]);
      }
      table += static_cast<double>(counts.param_read[2]);
    }
    count_launches(0);
    cuda_dl::api().MemFree(dx);
    cuda_dl::api().MemFree(dy);

    const std::string split = std::to_string(p.n1) + "x" + std::to_string(p.n2);
    std::printf(
        "%-5s %6d %-8s %9s %8ld %6.2f %6.2f %9.3f %11.1f %10.2f %10.3f %9.3f %9.3f %7.2f %7.2f\n",
        bench::precision_name(c.half, c.dbl), c.n, c.why, split.c_str(), launches,
        data / (2.0 * static_cast<double>(bytes)), table / (2.0 * static_cast<double>(bytes)),
        gen * 1e3, compile * 1e3, disk * 1e3, warm * 1e6, call * 1e6, bare * 1e6, allocs,
        bare_allocs);
  }
  std::printf(
      "data: global bytes of x, out and the scratch read + written over (input + output); table:\n"
      "twiddle-table reads over the same (0 for float: twiddles formed in registers). call: host\n"
      "time of one resident call (route test, plan, two kernel lookups, table, pooled scratch,\n"
      "two launches); bare: the two checked launches alone. allocs: heap allocations per call,\n"
      "bare: those of the bare launches (the stand-in's launch log); the driver's share is the\n"
      "difference. disk: both texts loaded from the disk cache. No device speed here.\n");
  return 0;
}
