// Host side of the GPU mel, cepstra and inverse mel drivers on the stand-in CUDA driver with an
// executor that runs nothing (no device speed is measured here: there is no device). Per shape:
// the route, launches per call; global bytes read + written by the route's kernels (from their
// access pattern, see below) divided by the minimum (the signal read once, the result written
// once); generation time of the single kernel's text where the route has one; its NVRTC compile
// cold (the real compiler behind the stand-in NVRTC) and warm (the kernel lookup's hit); and the
// host time of a warm resident call beside bare checked launches of the same count, measured in
// the same run. Apart: the filter bank's identity check on every warm mel call (the whole bank
// compared with the copy kept with its tables) beside a plain memcmp of the same bytes.
//
// Shapes: 16 rows of 60 s at 44.1 kHz, n_fft 2048, hop 512, 128 bands, float32: mel fused, mel
// framed (the opt-in shared memory lowered below the fused block), cepstra two-stage (top_db
// 80); cepstra fused on 2 rows of 1 s (the fused route serves at most 24 frames per
// multiprocessor); inverse mel 128 -> 1025 over the frames of the 16 rows.
//
// Usage: bench_mel
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "cuda/nvrtc_api.h"
#include "cuda/nvrtc_compile.h"
#include "cuda_like/ops/cepstra/cepstra_driver.h"
#include "cuda_like/ops/cepstra/cepstra_mel_stage.h"
#include "cuda_like/ops/cepstra/inverse_mel_driver.h"
#include "cuda_like/ops/mel/mel_driver.h"
#include "kernel_dialect.h"
#include "standin_bench_support.h"

namespace {

using namespace wispen;

long launches_of(const std::function<void()>& call) {
  const long before = bench::idle_launches();
  call();
  return bench::idle_launches() - before;
}

constexpr std::int64_t kMinute = 60 * 44100;
constexpr int kNfft = 2048, kHop = 512, kMels = 128, kBins = kNfft / 2 + 1, kCep = 20;
constexpr double kEps = 1e-10, kLifter = 22.0;
constexpr devptr_t kY = 0x100000, kOut = 0x40000000, kWork = 0x7000000;

std::int64_t frames_of(std::int64_t T) {
  return (T + 2 * (kNfft / 2) - kNfft) / kHop + 1;
}

// Triangular bands over the bins, each bin in at most two bands.
std::vector<double> mel_bank() {
  std::vector<double> fb(static_cast<std::size_t>(kMels) * kBins, 0.0);
  for (int m = 0; m < kMels; ++m) {
    const double lo = m * (kBins - 1.0) / (kMels + 1), mid = lo + (kBins - 1.0) / (kMels + 1);
    const double hi = mid + (kBins - 1.0) / (kMels + 1);
    for (int k = 0; k < kBins; ++k) {
      const double v = k < mid ? (k - lo) / (mid - lo) : (hi - k) / (hi - mid);
      fb[static_cast<std::size_t>(m) * kBins + k] = v > 0 ? v : 0;
    }
  }
  return fb;
}

struct Row {
  const char* name;
  const char* route;
  long launches = 0;
  double traffic = 0;  // route bytes / minimum bytes
  double gen = -1, compile = -1, warm = -1;
  double call = 0, bare = 0;  // seconds per warm call, per bare launch
};

void print(const Row& r) {
  auto fixed = [](double v, double scale, int digits) {
    if (v < 0) return std::string("-");
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", digits, v * scale);
    return std::string(text);
  };
  const double bare_all = r.bare * static_cast<double>(r.launches);
  std::printf("%-32s %-9s %8ld %8.3f %9s %11s %9s %9.3f %10.3f %9.2f\n", r.name, r.route,
              r.launches, r.traffic, fixed(r.gen, 1e3, 3).c_str(), fixed(r.compile, 1e3, 1).c_str(),
              fixed(r.warm, 1e6, 3).c_str(), r.call * 1e6, bare_all * 1e6,
              bare_all > 0 ? r.call / bare_all : 0.0);
}

// Generation, cold compile and warm lookup of one text, and the bare launch of its function.
void measure_kernel(Row& r, const cuda_dl::NvrtcApi& nv, device_handle_t dev,
                    const std::string& key, const std::function<std::string()>& source,
                    const std::function<void(kernel_function_t)>& launch) {
  std::string text;
  r.gen = bench::seconds_per_call([&] { text = source(); });
  r.compile =
      bench::seconds_once([&] { cuda_dl::compile_kernel_image(nv, text, "bench_mel", 8, 6); });
  r.warm = bench::seconds_per_call([&] {
    get_function(
        key, dev, [&] { return text; }, "wispen_mel");
  });
  const kernel_function_t fn = get_function(
      key, dev, [&] { return text; }, "wispen_mel");
  r.bare = bench::seconds_per_call([&] { launch(fn); });
}

}  // namespace

int main() {
  const std::optional<bench::Standin> standin = bench::load_standin(
      "bench_mel",
      new bench::IdleExecutor({"wispen_mel", "wispen_frames", "wispen_rsplit", "wispen_smode",
                               "wispen_melred", "wispen_fft", "wispen_rfft", "wispen_cepmax",
                               "wispen_cepstra", "wispen_pmatmul", "wispen_cfft", "wispen_crfft"}));
  if (!standin) return 1;
  auto set_attribute = standin->control<void(int, int, int)>("cuda_standin_set_attribute");
  const cuda_dl::NvrtcApi* nv = standin->nvrtc;
  const device_handle_t dev = ensure_device(0);
  const int shared = max_shared_per_block(dev);
  WindowArg hann;
  hann.tag = window_name_tag(WindowKind::kHann);
  hann.kind = WindowKind::kHann;
  const std::vector<double> fb = mel_bank();
  const FilterBankView bank{fb.data(), kMels, kBins};
  const double e = 4;  // float32
  const std::int64_t B = 16, T = kMinute;
  const double frames = static_cast<double>(frames_of(T));
  const double rows = frames * B;
  const double signal = static_cast<double>(B * T) * e;
  // Access pattern of the frame kernels: every frame's samples loaded once (frames overlap
  // n_fft / hop times on the signal), every result value stored once.
  const double frame_loads = rows * kNfft * e;

  std::printf("%-32s %-9s %8s %8s %9s %11s %9s %9s %10s %8s\n", "shape", "route", "launches",
              "traffic", "gen (ms)", "nvrtc (ms)", "warm (us)", "call (us)", "bare (us)",
              "call/bare");
  // A bare checked launch of the fused mel function: the reference of every multi-launch row.
  double bare_launch = 0;
  try {
    // Mel, fused.
    {
      Row r{"mel, 16 x 60 s", "fused"};
      const auto call = [&] {
        mel_core_f32(kY, kOut, B, T, bank, kNfft, kHop, true, 2.0, "power", 0.0, hann, false, 0,
                     nullptr, nullptr, false);
      };
      call();
      r.launches = launches_of(call);
      const double result = rows * kMels * e;
      r.traffic = (frame_loads + result) / (signal + result);
      const MelCall c{B, T, bank, kNfft, kHop, true, 2.0, "power", 0.0, false, false, 0};
      const FramePlan plan = mel_plan<float>(c, hann, false, dev, {});
      const MelFilterbankTables& t = filterbank_tables<float>(bank, kNfft, false, 0);
      measure_kernel(
          r, *nv, dev, mel_kernel_key(plan, 0), [&] { return mel_kernel_source(plan); },
          [&](kernel_function_t fn) {
            devptr_t a = kY, b = kOut, tw = 0, win = 0, lo = t.lo, off = t.off, w = t.w;
            int nf = plan.n_frames, len = static_cast<int>(T);
            void* args[] = {&a, &b, &tw, &win, &lo, &off, &w, &nf, &len};
            launch_kernel(
                fn, static_cast<std::uint32_t>((nf + plan.fpb - 1) / plan.fpb),
                static_cast<std::uint32_t>(B), static_cast<std::uint32_t>(plan.tpf * plan.fpb),
                static_cast<std::uint32_t>(plan.mel_smem_bytes(false, 8)), args, "bench", nullptr);
          });
      r.call = bench::seconds_per_call(call);
      bare_launch = r.bare;
      print(r);

      // Mel, framed: the fused block no longer fits (one more sample: a shape of its own).
      Row f{"mel, 16 x 60 s", "framed"};
      set_attribute(0, 97, plan.mel_smem_bytes(false, 8) / plan.fpb - 64);
      const auto framed = [&] {
        mel_core_f32(kY, kOut, B, T + 1, bank, kNfft, kHop, true, 2.0, "power", 0.0, hann, false, 0,
                     nullptr, nullptr, false);
      };
      framed();
      f.launches = launches_of(framed);
      // frames written and read again by the FFT, the half-length spectra written by the FFT
      // and read by the split, the bin powers written by the split and read by the bands.
      f.traffic = (frame_loads + 2 * rows * kNfft * e + 2 * rows * kNfft * e +
                   2 * rows * kBins * e + result) /
                  (signal + result);
      f.call = bench::seconds_per_call(framed);
      f.bare = bare_launch;
      print(f);
      set_attribute(0, 97, shared);

      // The identity check of a warm call apart, beside a memcmp of the same bytes.
      std::vector<double> copy = fb;
      bool same = true;
      const double check =
          bench::seconds_per_call([&] { same = same && filterbank_matches(t, bank); });
      const double cmp = bench::seconds_per_call([&] {
        same = same && std::memcmp(copy.data(), fb.data(), fb.size() * sizeof(double)) == 0;
      });
      std::printf("bank identity, 128 x 1025 float64: %.1f us, memcmp %.1f us (%.2f x)%s\n",
                  check * 1e6, cmp * 1e6, check / cmp, same ? "" : " MISMATCH");
    }

    // Cepstra, two-stage: the dB mel, the peak, the DCT.
    {
      Row r{"cepstra, 16 x 60 s, top_db 80", "two-stage"};
      const auto call = [&] {
        cepstra_core<float>(kY, kOut, B, T, bank, kNfft, kHop, true, kCep, kLifter, 80.0, kEps,
                            hann, 0, nullptr);
      };
      call();
      r.launches = launches_of(call);
      const double mel = rows * kMels * e, result = rows * kCep * e;
      // The mel rows written and read twice (peak, DCT); the DCT reads each row once per thread
      // group, counted once here.
      r.traffic = (frame_loads + 3 * mel + result) / (signal + result);
      r.call = bench::seconds_per_call(call);
      r.bare = bare_launch;
      print(r);
    }

    // Cepstra, fused, on 2 rows of 1 s.
    {
      Row r{"cepstra, 2 x 1 s", "fused"};
      const std::int64_t b = 2, n = 44100;
      const auto call = [&] {
        cepstra_core<float>(kY, kOut, b, n, bank, kNfft, kHop, true, kCep, kLifter, -1.0, kEps,
                            hann, 0, nullptr);
      };
      call();
      r.launches = launches_of(call);
      const double fr = static_cast<double>(frames_of(n) * b);
      const double result = fr * kCep * e;
      r.traffic = (fr * kNfft * e + result) / (static_cast<double>(b * n) * e + result);
      const std::optional<FramePlan> plan =
          cepstra_fused_plan<float>(b, n, kNfft, kHop, true, kMels, kCep, kEps, hann, false, dev);
      if (!plan) throw std::runtime_error("the fused cepstra route does not apply");
      const MelFilterbankTables& t = filterbank_tables<float>(bank, kNfft, false, 0);
      const devptr_t dct = dct_table<float>(kCep, kMels, kLifter);
      measure_kernel(
          r, *nv, dev, cepstra_fused_key(*plan, 0, kLifter),
          [&] { return cepstra_fused_source(*plan); },
          [&](kernel_function_t fn) {
            devptr_t a = kY, o = kOut, tw = 0, win = 0, lo = t.lo, off = t.off, w = t.w, d = dct;
            int nf = plan->n_frames, len = static_cast<int>(n);
            void* args[] = {&a, &o, &tw, &win, &lo, &off, &w, &nf, &len, &d};
            launch_kernel(fn, static_cast<std::uint32_t>((nf + plan->fpb - 1) / plan->fpb),
                          static_cast<std::uint32_t>(b),
                          static_cast<std::uint32_t>(plan->tpf * plan->fpb),
                          static_cast<std::uint32_t>(cepstra_mel_smem_bytes(*plan, 8, kMels)), args,
                          "bench", nullptr);
          });
      r.call = bench::seconds_per_call(call);
      print(r);
    }

    // Inverse mel 128 -> 1025 over the frames of the 16 rows.
    {
      Row r{"inverse mel 128 -> 1025", "product"};
      std::vector<double> P(static_cast<std::size_t>(kBins) * kMels, 0.0);
      for (std::size_t i = 0; i < P.size(); i += 7) P[i] = 0.5;
      const auto nrows = static_cast<std::int64_t>(rows);
      const devptr_t table =
          inverse_mel_matrix_table<float>(P.data(), kBins, kMels, "bench", false);
      const auto call = [&] {
        pmatmul_launch<float>(kWork, kOut, nrows, kMels, kBins, table, 1, 0, 0, nullptr);
      };
      call();
      r.launches = launches_of(call);
      // Each output value reads a row of M and a row of P (served by the caches after the
      // first touch); the minimum is M once and the result once.
      r.traffic = rows * kBins * (2.0 * kMels + 1) / (rows * (kMels + kBins));
      r.call = bench::seconds_per_call(call);
      r.bare = bare_launch;
      print(r);
    }
  } catch (const std::exception& ex) {
    std::printf("refused: %s\n", ex.what());
  }
  std::printf(
      "traffic: global bytes of the route / (signal once + result once), from the kernels'\n"
      "access patterns; the frame kernels load each frame's samples, so a fused route is above\n"
      "1 by the frame overlap (n_fft / hop = 4) on the signal side. The inverse mel figure counts\n"
      "requests, most of which the caches serve. call/bare: the warm resident call's host time\n"
      "over as many bare checked launches (of the same kernel for the fused rows, of the fused "
      "mel\n"
      "kernel elsewhere); a fused call's excess is the launch key, the bank's identity check and\n"
      "the lookups.\n");
  standin->install(nullptr);
  return 0;
}
