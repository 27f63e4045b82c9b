// Host side of the GPU inverse STFT on the stand-in CUDA driver with an executor that runs
// nothing (there is no device, so no device speed is measured). Per route: kernel launches and
// fills per call; generation time of the route's kernel texts and their NVRTC compile time
// cold (the real compiler behind the stand-in NVRTC); and the host time of a warm resident call
// with its heap allocations beside a bare checked launch of istft_frames measured in the same
// run (the ratio is the driver's overhead over the launches it makes). The frame length and hop
// are the (n_fft 2048, hop 512, float32); the calls are 4 rows of 64 frames, so that the
// stand-in's host memory and fills do not dominate: the launch count of the fused route does not
// depend on the size (up to 65535 rows), the FFT routes add one gather or pack launch per 65535
// frames.
//
// Usage: bench_istft
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "codegen/kernels/framed/istft_frames_kernel.h"
#include "codegen/kernels/framed/istft_normalize_kernel.h"
#include "codegen/kernels/framed/wscale_kernel.h"
#include "codegen/kernels/framed/zgather_kernel.h"
#include "codegen/kernels/framed/zpack_kernel.h"
#include "cuda/nvrtc_api.h"
#include "cuda/nvrtc_compile.h"
#include "cuda_like/deterministic.h"
#include "cuda_like/ops/istft/istft_driver.h"
#include "cuda_like/ops/istft/istft_fft_routes.h"
#include "heap_counter.h"
#include "kernel_dialect.h"
#include "standin_bench_support.h"

namespace {

using namespace wispen;

struct Case {
  const char* route;
  bool dbl, half, deterministic;
  int n_fft, hop, shared_cap;  // shared_cap 0: the device's own
};

constexpr Case kCases[] = {
    {"fused, accumulator", false, false, false, 2048, 512, 0},
    {"fused, deterministic", false, false, true, 2048, 512, 0},
    {"fused, half storage", false, true, false, 2048, 512, 0},
    {"fused frame pair", true, false, false, 1023, 256, 0},
    {"even FFT route", false, false, false, 8192, 2048, 20000},
    {"odd FFT route", true, false, false, 3, 1, 16},
};

// The kernel texts of a case's route, generated from the driver's plan.
std::vector<std::string> texts_of(const Case& c, const WindowArg& window, bool fused) {
  FramePlan plan =
      c.dbl ? make_istft_plan<double>(c.n_fft, c.hop, 64, false, window, c.deterministic)
            : make_istft_plan<float>(c.n_fft, c.hop, 64, c.half, window, c.deterministic);
  const codegen::Backend& d = kernel_dialect();
  if (fused) {
    const bool odd = c.n_fft % 2 != 0;
    return {(odd ? codegen::gen_istft_frames_pair_kernel(plan, d)
                 : codegen::gen_istft_frames_kernel(plan, d))
                .source,
            codegen::gen_istft_normalize_kernel(plan, d).source};
  }
  const int s = c.half ? 0 : static_cast<int>(plan.prec);
  FramePlan raw = plan;
  raw.deterministic = true;
  return {c.n_fft % 2 != 0
              ? codegen::gen_zgather_kernel(c.n_fft, kIstftRouteBlock, plan.prec, d, s).source
              : codegen::gen_zpack_kernel(c.n_fft, kIstftRouteBlock, plan.prec, d, s).source,
          codegen::gen_wscale_kernel(c.n_fft, kIstftRouteBlock, plan.prec, d).source,
          codegen::gen_istft_normalize_kernel(raw, d).source};
}

}  // namespace

int main() {
  const std::optional<bench::Standin> standin = bench::load_standin(
      "bench_istft", new bench::IdleExecutor({"istft_frames", "istft_normalize", "wispen_zgather",
                                              "wispen_zpack", "wispen_wscale", "wispen_fft",
                                              "wispen_rfft", "wispen_irfft", "wispen_rfft_tiny"}));
  if (!standin) return 1;
  auto set_attribute = standin->control<void(int, int, int)>("cuda_standin_set_attribute");
  auto calls = standin->control<long(const char*)>("cuda_standin_calls");
  auto clear_log = standin->control<void()>("cuda_standin_clear_log");
  const cuda_dl::NvrtcApi* nv = standin->nvrtc;
  const device_handle_t dev = ensure_device(0);
  const int default_cap = max_shared_per_block(dev);
  WindowArg hann;
  hann.kind = WindowKind::kHann;
  hann.tag = window_name_tag(WindowKind::kHann);

  std::printf("%-22s %4s %5s %8s %5s %9s %11s %9s %9s %7s\n", "route", "prec", "n_fft", "launches",
              "fills", "gen (ms)", "nvrtc (ms)", "call (us)", "bare (us)", "allocs");
  for (const Case& c : kCases) {
    set_attribute(0, 97, c.shared_cap > 0 ? c.shared_cap : default_cap);
    set_deterministic_mode(c.deterministic);
    const bool fused = c.shared_cap == 0;
    std::vector<std::string> texts;
    const double gen = bench::seconds_once([&] { texts = texts_of(c, hann, fused); });
    const double compile = bench::seconds_once([&] {
      for (const std::string& t : texts) cuda_dl::compile_kernel_image(*nv, t, "bench_istft", 8, 6);
    });

    const std::int32_t bins = c.n_fft / 2 + 1;
    const auto call = [&](std::int64_t rows, std::int32_t frames) {
      const std::int64_t sb = static_cast<std::int64_t>(frames) * bins;
      if (c.dbl) {
        istft_core_f64(0x100000, 0x200000, rows, bins, frames, sb, 1, bins, c.n_fft, c.hop, true,
                       -1, hann, false, 0, nullptr, nullptr);
      } else {
        istft_core_f32(0x100000, 0x200000, rows, bins, frames, sb, 1, bins, c.n_fft, c.hop, true,
                       -1, hann, c.half, 0, nullptr, nullptr);
      }
    };
    call(4, 64);  // first call: validates, compiles, builds tables
    clear_log();
    const long before = bench::idle_launches();
    call(4, 64);
    const long launches = bench::idle_launches() - before;
    const long fills = calls("cuMemsetD8Async");
    const long allocs_before = bench::heap_allocations();
    long timed_calls = 0;
    const double per_call = bench::seconds_per_call([&] {
      call(4, 64);
      ++timed_calls;
    });
    const double allocs = static_cast<double>(bench::heap_allocations() - allocs_before) /
                          static_cast<double>(timed_calls);
    // The bare checked launch of the route's first kernel, once per launch the call makes.
    const kernel_function_t fn =
        compile_and_load(dev, texts[0],
                         fused                                                ? "istft_frames"
                         : texts[0].find("wispen_zpack") != std::string::npos ? "wispen_zpack"
                                                                              : "wispen_zgather");
    devptr_t a = 0x100000, b = 0x200000;
    std::int64_t w = 0;
    void* args[] = {&a, &b, &w, &w, &w, &w, &w, &w, &w};
    const double bare = bench::seconds_per_call([&] {
      for (long i = 0; i < launches; ++i) launch_kernel(fn, 1, 1, 32, 0, args, "bench", nullptr);
    });
    std::printf("%-22s %4s %5d %8ld %5ld %9.3f %11.1f %9.2f %9.2f %7.2f\n", c.route,
                bench::precision_name(c.half, c.dbl), c.n_fft, launches, fills, gen * 1e3,
                compile * 1e3, per_call * 1e6, bare * 1e6, allocs);
  }
  set_attribute(0, 97, default_cap);
  set_deterministic_mode(false);
  std::printf(
      "launches and fills per call of 4 x 64 frames; call: one warm resident call of that\n"
      "shape; bare: as many bare checked launches as the call makes,\n"
      "same run (call / bare is the driver's host overhead); allocs: heap allocations per\n"
      "warm call (pooled blocks and table hits). No device speed here.\n");
  standin->install(nullptr);
  return 0;
}
