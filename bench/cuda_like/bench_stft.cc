// Host side of the GPU STFT driver on the stand-in CUDA driver with an executor that runs
// nothing (no device speed is measured here: there is no device). Per shape: the route, launches
// per call; global bytes read + written by the route's kernels (from their access pattern: every
// frame sample loaded once, every bin stored once, intermediate rows written and read once each)
// divided by the minimum (the signal read once, the result written once); generation time of
// the fused kernel's text; its NVRTC compile cold (the real compiler behind the stand-in NVRTC)
// and warm (the kernel lookup's hit); and the host time of a warm resident call with its heap
// allocations, beside a bare checked launch of the same function measured in the same run.
//
// Shapes: 16 rows of 60 s at 44.1 kHz, n_fft 2048, hop 512, float32 (the fused route); the same
// rows with n_fft 16384 in double (the framed route: the frame FFT does not fit a block); and a
// frame length whose half-length FFT needs Bluestein's algorithm (the framed route over the FFT
// drivers' Bluestein route; reported as refused until that route is available).
//
// Usage: bench_stft
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "codegen/kernels/framed/stft_kernel.h"
#include "cuda/nvrtc_api.h"
#include "cuda/nvrtc_compile.h"
#include "cuda_like/ops/stft/stft_driver.h"
#include "heap_counter.h"
#include "kernel_dialect.h"
#include "standin_bench_support.h"

namespace {

using namespace wispen;

struct Shape {
  const char* name;
  bool dbl;
  std::int64_t B, T;
  int n_fft, hop;
};

constexpr std::int64_t kMinute = 60 * 44100;
constexpr Shape kShapes[] = {
    {"fused, 16 x 60 s", false, 16, kMinute, 2048, 512},
    {"framed (frame FFT too large)", true, 16, kMinute, 16384, 4096},
    {"framed over Bluestein", false, 16, kMinute, 2 * 1031, 512},
};

void run(const Shape& s, const WindowArg& w, const ShapeHint* hint = nullptr) {
  const devptr_t y = 0x100000, out = 0x40000000;
  if (s.dbl) {
    stft_core_f64(y, out, s.B, s.T, s.n_fft, s.hop, true, "complex", 0.0, w, false, 0, nullptr,
                  hint, false);
  } else {
    stft_core_f32(y, out, s.B, s.T, s.n_fft, s.hop, true, "complex", 0.0, w, false, 0, nullptr,
                  hint, false);
  }
}

}  // namespace

int main() {
  const std::optional<bench::Standin> standin = bench::load_standin(
      "bench_stft", new bench::IdleExecutor({"wispen_stft", "wispen_frames", "wispen_rsplit",
                                             "wispen_smode", "wispen_fft", "wispen_rfft"}));
  if (!standin) return 1;
  const cuda_dl::NvrtcApi* nv = standin->nvrtc;
  const device_handle_t dev = ensure_device(0);
  WindowArg hann;
  hann.tag = window_name_tag(WindowKind::kHann);
  hann.kind = WindowKind::kHann;

  std::printf("%-30s %-7s %8s %7s %9s %11s %10s %9s %9s %7s %11s\n", "shape", "route", "launches",
              "traffic", "gen (ms)", "nvrtc (ms)", "warm (us)", "call (us)", "bare (us)", "allocs",
              "bare allocs");
  for (const Shape& s : kShapes) {
    const StftCall call{s.B, s.T, s.n_fft, s.hop, true, "complex", 0.0, false, false, 0};
    FramePlan plan;
    try {
      plan = s.dbl ? stft_plan<double>(call, hann, false, dev, {})
                   : stft_plan<float>(call, hann, false, dev, {});
      const long before = bench::idle_launches();
      run(s, hann);  // first call: plans, compiles, fills the caches
      if (bench::idle_launches() == before) throw std::runtime_error("nothing launched");
    } catch (const std::exception& e) {
      std::printf("%-30s refused: %s\n", s.name, e.what());
      continue;
    }
    const bool fused = plan.core != FrameCore::kFourStep;
    const long launches_before = bench::idle_launches();
    run(s, hann);
    const long launches = bench::idle_launches() - launches_before;

    // Traffic in bytes: e per real sample, frames x n_fft loads, NB complex stores per frame.
    const double e = s.dbl ? 8 : 4;
    const double frames = plan.n_frames;
    const double nb = s.n_fft / 2 + 1;
    const double rows = frames * static_cast<double>(s.B);
    const double signal = static_cast<double>(s.B * s.T) * e;
    const double result = rows * nb * 2 * e;
    double traffic = rows * s.n_fft * e + result;
    if (!fused) {
      // frames written and read again by the FFT, the half-length spectra written by the FFT
      // and read by the split (the FFT's own passes counted once each way).
      traffic += 2 * rows * s.n_fft * e + 2 * rows * (s.n_fft / 2) * 2 * e;
    }
    const double ratio = traffic / (signal + result);

    double gen = 0, compile = 0, warm = 0, bare = 0, bare_allocs = 0;
    if (fused) {
      std::string source;
      gen = bench::seconds_per_call(
          [&] { source = codegen::gen_stft_kernel(plan, kernel_dialect()).source; });
      compile = bench::seconds_once(
          [&] { cuda_dl::compile_kernel_image(*nv, source, "bench_stft", 8, 6); });
      const std::string key = stft_kernel_key(plan, 0);
      warm = bench::seconds_per_call([&] {
        get_function(
            key, dev, [&] { return source; }, "wispen_stft");
      });
      const kernel_function_t fn = get_function(
          key, dev, [&] { return source; }, "wispen_stft");
      devptr_t a = 0x100000, b = 0x40000000, tw = 0, win = 0;
      int nf = plan.n_frames, len = static_cast<int>(s.T);
      void* args[] = {&a, &b, &tw, &win, &nf, &len};
      const auto gx = static_cast<std::uint32_t>((plan.n_frames + plan.fpb - 1) / plan.fpb);
      const auto bare_call = [&] {
        launch_kernel(fn, gx, static_cast<std::uint32_t>(s.B),
                      static_cast<std::uint32_t>(plan.tpf * plan.fpb),
                      static_cast<std::uint32_t>(plan.block_smem_bytes()), args, "bench", nullptr);
      };
      bare = bench::seconds_per_call(bare_call);
      bare_allocs = bench::allocations_per_call(bare_call);
    }
    const long calls_before = bench::idle_launches();
    const long allocs_before = bench::heap_allocations();
    const double per_call = bench::seconds_per_call([&] { run(s, hann); });
    const long allocs = bench::heap_allocations() - allocs_before;
    const long n_calls = (bench::idle_launches() - calls_before) / std::max(launches, 1L);
    std::printf("%-30s %-7s %8ld %7.3f %9.3f %11.1f %10.3f %9.3f %9.3f %7.3f %11.3f\n", s.name,
                fused ? "fused" : "framed", launches, ratio, gen * 1e3, compile * 1e3, warm * 1e6,
                per_call * 1e6, bare * 1e6,
                n_calls > 0 ? static_cast<double>(allocs) / static_cast<double>(n_calls) : 0.0,
                bare_allocs);
  }
  // The staged steps on one 10 s row (upload through a pinned staging block, the device result
  // block, the fast-path core, the copy back into a pinned result block) beside the two bare
  // copies of the same bytes between preallocated blocks.
  {
    const Shape s{"staged, 1 x 10 s", false, 1, 441000, 2048, 512};
    const int frames = static_cast<int>((s.T + 2 * (s.n_fft / 2) - s.n_fft) / s.hop + 1);
    const std::size_t in_bytes = static_cast<std::size_t>(s.T) * 4;
    const std::size_t out_bytes = static_cast<std::size_t>(frames) * (s.n_fft / 2 + 1) * 8;
    std::vector<float> host(static_cast<std::size_t>(s.T), 0.5f);
    DeviceBuffer din(device_acquire(in_bytes, nullptr), nullptr);
    DeviceBuffer dout(device_acquire(out_bytes, nullptr), nullptr);
    PinnedBuffer result(pinned_acquire(out_bytes));
    const double copies = bench::seconds_per_call([&] {
      memcpyHtoD(din.p, host.data(), in_bytes);
      memcpyDtoH(result.p, dout.p, out_bytes);
    });
    const double staged = bench::seconds_per_call([&] {
      DeviceBuffer up = upload_to_device_4(host.data(), static_cast<std::size_t>(s.T));
      DeviceBuffer out(device_acquire(out_bytes, nullptr), nullptr);
      stft_core_f32(up.p, out.p, 1, s.T, s.n_fft, s.hop, true, "complex", 0.0, hann, false, 0,
                    nullptr, nullptr, false);
      PinnedBuffer array(pinned_acquire(out_bytes));
      memcpyDtoH(array.p, out.p, out_bytes);
    });
    std::printf("%-30s staged %.1f us, bare copies %.1f us, overhead %.1f us (%.3f x)\n", s.name,
                staged * 1e6, copies * 1e6, (staged - copies) * 1e6, staged / copies);
  }
  std::printf(
      "traffic: global bytes of the route / (signal once + result once); the fused kernel loads\n"
      "each frame's samples, so its ratio is above 1 by the frame overlap on the signal side.\n"
      "call / bare is the driver's host overhead over the checked launch (goal <= 20 us, one\n"
      "lookup, one launch). allocs: heap allocations per warm call, beside the bare launch's\n"
      "(the stand-in's own launch log): the driver's share is the difference (goal 0).\n");
  standin->install(nullptr);
  return 0;
}
