// What the framed STFT and iSTFT kernels cost before they run on a GPU, and what a call makes
// the GPU do, per family and a few shapes:
// - gen us, text KB: generating the call's kernel texts (µs per call) and their size;
// - cold ms: NVRTC compiling them (the stand-in NVRTC, which runs the real NVRTC 13 first);
// - mem us: getting the compiled kernels again in the same process (the in-memory lookup);
// - disk ms: getting them in a second process, from the binding's disk cache (this includes the
//   stand-in's module load and an executor cache hit, not NVRTC);
// - gen/cold: generation time over cold compile time (goal: a small fraction);
// - launch: kernel launches of one call through the driver (goals: STFT one, iSTFT two);
// - in req: global bytes requested from the input over its bytes, against the bound: STFT
//   frames*n_fft/length (each frame's n_fft samples read once: about n_fft/hop, plus the
//   reflect-padded edges), iSTFT 1 (each spectrum value once);
// - in dist, out dist: distinct bytes of the input and of the result touched, over their bytes
//   (goal 1.00 both: everything read or written, nothing outside touched); out wr: bytes
//   written to the result over its bytes (goal 1.00);
// - io/bnd: input requests + result writes over bound * input + result (goal <= 1);
// - other: requests of every other buffer (tables, window, the iSTFT's frame scratch) over
//   input + result;
// - dist/min: distinct global bytes touched, summed over the launches, over the minimum
//   input + result (each once).
// Device speed is not measurable without a GPU; these are the figures that decide it there.
//
// Usage: bench_framed_kernels  (it runs itself a second time with --warm for the disk column)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "codegen/cuda_backend.h"
#include "codegen/kernels/frame_plan.h"
#include "codegen/kernels/framed/frames_kernel.h"
#include "codegen/kernels/framed/istft_frames_kernel.h"
#include "codegen/kernels/framed/istft_normalize_kernel.h"
#include "codegen/kernels/framed/melred_kernel.h"
#include "codegen/kernels/framed/rfft2_kernel.h"
#include "codegen/kernels/framed/rpack_kernel.h"
#include "codegen/kernels/framed/rsplit_kernel.h"
#include "codegen/kernels/framed/smode_kernel.h"
#include "codegen/kernels/framed/stft_kernel.h"
#include "codegen/kernels/framed/wscale_kernel.h"
#include "codegen/kernels/framed/zgather_kernel.h"
#include "codegen/kernels/framed/zpack_kernel.h"
#include "codegen/kernels/kernel_contract.h"
#include "compile_bench_support.h"
#include "cuda/compile.h"
#include "cuda/context.h"
#include "cuda/driver_api.h"
#include "cuda/gpu_wrappers.h"
#include "cuda/nvrtc_api.h"
#include "cuda/nvrtc_compile.h"
#include "cuda_like/ops/frame_counts.h"
#include "cuda_like/ops/istft/istft_driver.h"
#include "cuda_like/ops/stft/stft_driver.h"
#include "cuda_like/ops/window_tables.h"
#include "standin_control.h"

namespace wispen {
namespace {

using codegen::GeneratedKernel;

struct Case {
  const char* family;
  bool inverse, dbl;
  int n_fft, hop;
};

// clang-format off
const Case kCases[] = {
    // family, inverse, double, n_fft, hop
    {"stft",       false, false,  512, 128},
    {"stft",       false, false, 1024, 256},
    {"stft",       false, false, 2048, 512},
    {"stft",       false, true,  1024, 256},
    {"stft mixed", false, false,  400, 160},
    {"stft pair",  false, true,   375, 125},
    {"istft",      true,  false, 1024, 256},
    {"istft",      true,  true,   400, 160},
    {"istft pair", true,  true,   375, 125},
    {"stft staged", false, true, 16384, 4096},  // four-step: the staged kernels, no fused text
};
// clang-format on

// The staged path's kernels at one four-step shape (n_fft 16384, f64, 256 threads): only their
// generation and compile costs; the staged STFT row of kCases counts a call of that route.
struct Staged {
  const char* kernel;
  std::function<GeneratedKernel()> generate;
};

const std::vector<Staged>& staged_kernels() {
  using codegen::cuda_backend;
  constexpr int n = 16384, t = 256;
  constexpr Precision d = Precision::kDouble;
  static const std::vector<Staged> list = {
      {"frames",
       [] { return codegen::gen_frames_kernel(n, n / 4, n / 2, t, d, cuda_backend(), 1); }},
      {"rsplit",
       [] {
         return codegen::gen_rsplit_kernel(n, t, d, cuda_backend(), OutputKind::kPower, d, 0);
       }},
      {"rpack", [] { return codegen::gen_rpack_kernel(n, t, d, cuda_backend(), 1); }},
      {"smode",
       [] {
         return codegen::gen_smode_kernel(n, t, d, cuda_backend(), OutputKind::kDb, d, 1e-10);
       }},
      {"melred",
       [] {
         return codegen::gen_melred_kernel(n / 2 + 1, 128, t, d, cuda_backend(), true, 1e-10, 1);
       }},
      {"zgather", [] { return codegen::gen_zgather_kernel(n, t, d, cuda_backend(), 1); }},
      {"zpack", [] { return codegen::gen_zpack_kernel(n, t, d, cuda_backend(), 1); }},
      {"wscale", [] { return codegen::gen_wscale_kernel(n, t, d, cuda_backend()); }},
      {"rfft2",
       [] { return codegen::gen_rfft2_kernel(n / 2, 64, 128, 8, t, d, cuda_backend(), d); }},
  };
  return list;
}

constexpr int kRows = 2;

int sig_len_of(const Case& c) {
  return 24 * c.hop + c.n_fft / 2;
}
int frames_of(const Case& c) {
  return padded_frame_count(sig_len_of(c), c.n_fft, c.hop, c.n_fft / 2, "stft");
}
std::size_t real_bytes(const Case& c) {
  return c.dbl ? 8 : 4;
}

WindowArg hann() {
  WindowArg w;
  w.kind = WindowKind::kHann;
  w.tag = window_name_tag(WindowKind::kHann);
  return w;
}

const char* core_name(const FramePlan& p) {
  switch (p.core) {
    case FrameCore::kCooleyTukey:
      return "ct";
    case FrameCore::kWarp:
      return "warp";
    case FrameCore::kMixed:
      return p.two_for_one ? "mixed2" : "mixed";
    case FrameCore::kEpt16:
      return "ept16";
    case FrameCore::kFourStep:
      return "4step";
  }
  return "?";
}

struct Generated {
  std::vector<GeneratedKernel> kernels;
  const char* core = "";
};

Generated generate(const Case& c, device_handle_t dev) {
  Generated g;
  if (!c.inverse) {
    const StftCall call{kRows,     sig_len_of(c), c.n_fft, c.hop, true,
                        "complex", 0.0,           false,   false, 0};
    const FramePlan p = c.dbl ? stft_plan<double>(call, hann(), false, dev, ShapeHint{})
                              : stft_plan<float>(call, hann(), false, dev, ShapeHint{});
    g.core = core_name(p);
    if (p.core == FrameCore::kFourStep) return g;  // the staged route generates its own
    g.kernels.push_back(codegen::gen_stft_kernel(p, codegen::cuda_backend()));
    return g;
  }
  FramePlan p = c.dbl ? make_istft_plan<double>(c.n_fft, c.hop, frames_of(c), false, hann(), false)
                      : make_istft_plan<float>(c.n_fft, c.hop, frames_of(c), false, hann(), false);
  const bool odd = c.n_fft % 2 != 0;
  p.istft_tpf = std::clamp(odd ? c.n_fft : c.n_fft / 2, 32, 256);
  g.core = odd ? "pair" : "frame";
  g.kernels.push_back(odd ? codegen::gen_istft_frames_pair_kernel(p, codegen::cuda_backend())
                          : codegen::gen_istft_frames_kernel(p, codegen::cuda_backend()));
  g.kernels.push_back(codegen::gen_istft_normalize_kernel(p, codegen::cuda_backend()));
  return g;
}

std::string key_of(const Case& c, std::size_t i) {
  return std::string("bench_framed_") + (c.inverse ? "i" : "f") + std::to_string(c.n_fft) + "_" +
         std::to_string(c.hop) + (c.dbl ? "_f64_" : "_f32_") + std::to_string(i);
}

bench::CountingControls g_standin;

devptr_t device_buffer(std::size_t bytes, const std::vector<double>* values, bool dbl) {
  devptr_t p = 0;
  if (cuda_dl::api().MemAlloc(&p, std::max<std::size_t>(bytes, 1)) != 0) {
    std::fprintf(stderr, "bench_framed_kernels: device allocation failed\n");
    std::exit(1);
  }
  std::vector<unsigned char> host(bytes, 0);
  if (values) {
    for (std::size_t i = 0; i < values->size(); ++i) {
      if (dbl) {
        std::memcpy(&host[8 * i], &(*values)[i], 8);
      } else {
        const float f = static_cast<float>((*values)[i]);
        std::memcpy(&host[4 * i], &f, 4);
      }
    }
  }
  memcpyHtoD(p, host.data(), bytes);
  return p;
}

struct Figures {
  std::size_t launches = 0;
  double in_req = 0, bound = 0, in_dist = 0, out_wr = 0, out_dist = 0, io_bound = 0, other = 0,
         dist_min = 0;
};

// One call through the driver with every launch counted.
Figures count_case(const Case& c) {
  const int len = sig_len_of(c), frames = frames_of(c), bins = c.n_fft / 2 + 1;
  const std::size_t rb = real_bytes(c);
  const std::size_t signal = static_cast<std::size_t>(kRows) * len * rb;
  const std::size_t spectrum = static_cast<std::size_t>(kRows) * frames * bins * 2 * rb;
  std::mt19937 rng(1234);
  std::normal_distribution<double> normal;
  std::vector<double> values((c.inverse ? spectrum : signal) / rb);
  for (double& v : values) v = normal(rng);
  const std::size_t in_bytes = c.inverse ? spectrum : signal;
  const std::int64_t out_len = istft_output_length(frames, c.n_fft, c.hop, true, len);
  const std::size_t out_bytes =
      c.inverse ? static_cast<std::size_t>(kRows) * out_len * rb : spectrum;
  const devptr_t in = device_buffer(in_bytes, &values, c.dbl);
  const devptr_t out = device_buffer(out_bytes, nullptr, c.dbl);
  const std::size_t before = g_standin.launch_count();
  if (!c.inverse) {
    if (c.dbl) {
      stft_core_f64(in, out, kRows, len, c.n_fft, c.hop, true, "complex", 0.0, hann(), false, 0,
                    nullptr, nullptr, false);
    } else {
      stft_core_f32(in, out, kRows, len, c.n_fft, c.hop, true, "complex", 0.0, hann(), false, 0,
                    nullptr, nullptr, false);
    }
  } else {
    // z[b][k][t] of the stft's layout: (b*frames + t)*bins + k.
    const std::int64_t sb = static_cast<std::int64_t>(frames) * bins, sk = 1, st = bins;
    if (c.dbl) {
      istft_core_f64(in, out, kRows, bins, frames, sb, sk, st, c.n_fft, c.hop, true, len, hann(),
                     false, 0, nullptr, nullptr);
    } else {
      istft_core_f32(in, out, kRows, bins, frames, sb, sk, st, c.n_fft, c.hop, true, len, hann(),
                     false, 0, nullptr, nullptr);
    }
  }
  if (deviceSynchronize() != 0) {
    std::fprintf(stderr, "bench_framed_kernels: a launch of %s failed\n", key_of(c, 0).c_str());
    std::exit(1);
  }
  Figures f;
  const std::size_t after = g_standin.launch_count();
  f.launches = after - before;
  double requested = 0, distinct = 0, io = 0;
  for (std::size_t i = before; i < after; ++i) {
    StandinCounts k{};
    g_standin.launch_counts(i, &k);
    if (!k.counted) {
      std::fprintf(stderr, "bench_framed_kernels: %s was not counted\n", key_of(c, 0).c_str());
      std::exit(1);
    }
    for (int p = 0; p < k.params && p < STANDIN_COUNTED_PARAMS; ++p) {
      requested += static_cast<double>(k.param_read[p] + k.param_written[p]);
      distinct += static_cast<double>(k.param_distinct[p]);
    }
    // The input is the first parameter of the first launch, the result the second of the last.
    if (i == before) {
      io += static_cast<double>(k.param_read[0]);
      f.in_req = static_cast<double>(k.param_read[0]) / static_cast<double>(in_bytes);
      f.in_dist = static_cast<double>(k.param_distinct[0]) / static_cast<double>(in_bytes);
    }
    if (i + 1 == after) {
      io += static_cast<double>(k.param_written[1]);
      f.out_wr = static_cast<double>(k.param_written[1]) / static_cast<double>(out_bytes);
      f.out_dist = static_cast<double>(k.param_distinct[1]) / static_cast<double>(out_bytes);
    }
  }
  // Each frame's n_fft samples read once (about n_fft/hop, plus the reflect-padded edges); each
  // spectrum value read once.
  f.bound = c.inverse ? 1.0 : static_cast<double>(frames) * c.n_fft / len;
  f.io_bound = io / (f.bound * static_cast<double>(in_bytes) + static_cast<double>(out_bytes));
  f.other = (requested - io) / static_cast<double>(in_bytes + out_bytes);
  f.dist_min = distinct / static_cast<double>(in_bytes + out_bytes);
  cuda_dl::api().MemFree(in);
  cuda_dl::api().MemFree(out);
  return f;
}

void get_all(const Case& c, const Generated& g, device_handle_t dev) {
  for (std::size_t i = 0; i < g.kernels.size(); ++i)
    get_function(
        key_of(c, i), dev, [&] { return g.kernels[i].source; }, g.kernels[i].launch.entry.c_str());
}

int warm_child(device_handle_t dev) {
  for (const Case& c : kCases) {
    const Generated g = generate(c, dev);
    bench::print_lookup_ms([&] { get_all(c, g, dev); });
  }
  for (const Staged& s : staged_kernels()) {
    const GeneratedKernel k = s.generate();
    bench::print_lookup_ms([&] {
      get_function(
          std::string("bench_framed_staged_") + s.kernel, dev, [&] { return k.source; },
          k.launch.entry.c_str());
    });
  }
  return 0;
}

}  // namespace
}  // namespace wispen

int main(int argc, char** argv) {
  using namespace wispen;
  const std::optional<bench::CompileBenchProcess> process =
      bench::start_compile_bench("bench_framed_kernels", argc, argv);
  if (!process) return 1;
  device_handle_t dev{};
  if (!bench::start_counting(*process, g_standin, dev)) return 1;
  if (process->warm) return warm_child(dev);

  cuda_dl::NvrtcApi& nv = cuda_dl::require_nvrtc();
  struct Row {
    const char* core;
    bool staged;
    double gen_us, text_kb, cold_ms, mem_us;
    Figures f;
  };
  std::vector<Row> rows;
  for (const Case& c : kCases) {
    Row r{};
    r.gen_us = bench::generation_us([&] { return generate(c, dev); });
    const Generated g = generate(c, dev);
    r.core = g.core;
    r.staged = g.kernels.empty();
    for (const GeneratedKernel& k : g.kernels) {
      r.text_kb += static_cast<double>(k.source.size()) / 1024.0;
      r.cold_ms += bench::cold_compile_ms(nv, k.source, k.launch.entry);
    }
    try {  // also fills the disk cache
      get_all(c, g, dev);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bench_framed_kernels: %s: %s\n", key_of(c, 0).c_str(), e.what());
      return 1;
    }
    r.mem_us = bench::memory_lookup_us([&] { get_all(c, g, dev); });
    r.f = count_case(c);
    rows.push_back(r);
  }
  struct StagedRow {
    double gen_us, text_kb, cold_ms, mem_us;
  };
  std::vector<StagedRow> staged_rows;
  for (const Staged& s : staged_kernels()) {
    StagedRow r{};
    r.gen_us = bench::generation_us(s.generate);
    const GeneratedKernel k = s.generate();
    r.text_kb = static_cast<double>(k.source.size()) / 1024.0;
    r.cold_ms = bench::cold_compile_ms(nv, k.source, k.launch.entry);
    const std::string key = std::string("bench_framed_staged_") + s.kernel;
    // Also fills the disk cache.
    if (!bench::load_kernel("bench_framed_kernels", key, key, dev, k.source, k.launch.entry)) {
      return 1;
    }
    r.mem_us = bench::memory_lookup_us([&] {
      get_function(
          key, dev, [&] { return k.source; }, k.launch.entry.c_str());
    });
    staged_rows.push_back(r);
  }
  const std::vector<double> disk_ms = process->run_warm_child();
  std::printf(
      "%-11s %-6s %-4s %5s %4s %8s %7s %8s %7s %7s %8s %6s %6s %5s %7s %6s %8s %6s %6s %8s\n",
      "family", "core", "prec", "n_fft", "hop", "gen us", "text KB", "cold ms", "mem us", "disk ms",
      "gen/cold", "launch", "in req", "bound", "in dist", "out wr", "out dist", "io/bnd", "other",
      "dist/min");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Case& c = kCases[i];
    const Row& r = rows[i];
    char gen[80] = "       -       -        -       -       -        -";
    if (!r.staged)
      std::snprintf(gen, sizeof gen, "%8.1f %7.1f %8.1f %7.2f %7.2f %8.4f", r.gen_us, r.text_kb,
                    r.cold_ms, r.mem_us, i < disk_ms.size() ? disk_ms[i] : -1.0,
                    r.gen_us / 1e3 / r.cold_ms);
    std::printf("%-11s %-6s %-4s %5d %4d %s %6zu %6.2f %5.2f %7.2f %6.2f %8.2f %6.2f %6.2f %8.2f\n",
                c.family, r.core, c.dbl ? "f64" : "f32", c.n_fft, c.hop, gen, r.f.launches,
                r.f.in_req, r.f.bound, r.f.in_dist, r.f.out_wr, r.f.out_dist, r.f.io_bound,
                r.f.other, r.f.dist_min);
  }
  std::printf("\n%-8s %8s %7s %8s %7s %7s %8s   (staged kernels, n_fft 16384, f64)\n", "kernel",
              "gen us", "text KB", "cold ms", "mem us", "disk ms", "gen/cold");
  for (std::size_t i = 0; i < staged_rows.size(); ++i) {
    const StagedRow& r = staged_rows[i];
    const std::size_t d = rows.size() + i;
    std::printf("%-8s %8.1f %7.1f %8.1f %7.2f %7.2f %8.4f\n", staged_kernels()[i].kernel, r.gen_us,
                r.text_kb, r.cold_ms, r.mem_us, d < disk_ms.size() ? disk_ms[d] : -1.0,
                r.gen_us / 1e3 / r.cold_ms);
  }
  std::printf(
      "\nGoals: STFT one launch, iSTFT two; in dist and out dist 1.00 (input and result touched "
      "once each); io/bnd <= 1 for the STFT; gen/cold small. The staged row's kernels are "
      "generated "
      "by its route (no fused text). Device speed is not measurable "
      "without a GPU.\n");
  return process->finish();
}
