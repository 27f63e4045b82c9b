// What the constant-Q family's kernels cost before they run on a GPU, per generator at n_fft 256
// (hop 64, 64 frames: one octave of the 12-bins-per-octave plan), float and double, with the
// forward fused STFT kernel of the same length as the reference measured in the same run:
// - gen us, text KB: generating the text (µs per call) and its size;
// - cold ms: NVRTC compiling it for sm_86 (the stand-in NVRTC, which runs the real NVRTC 13;
//   goal <= 300 ms);
// - disk ms: getting the compiled kernel in a second process from the binding's disk cache (the
//   stand-in's module load, no NVRTC; goal <= 1 ms);
// - gen/cold: generation over cold compile (goal: a small fraction);
// - cold/stft, disk/stft: cold compile and disk load over the forward STFT kernel's of the same
//   length and precision.
// Device speed is not measurable without a GPU; launch and traffic figures belong to the drivers
// that launch these kernels (bench/cuda_like/bench_cqt_traffic.py).
//
// Usage: bench_cqt_kernels  (it runs itself a second time with --warm for the disk column)
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "codegen/cuda_backend.h"
#include "codegen/kernels/cqt/cg_kernels.h"
#include "codegen/kernels/cqt/cqt_gradient_kernels.h"
#include "codegen/kernels/cqt/cqt_kernels.h"
#include "codegen/kernels/cqt/icqt_kernels.h"
#include "codegen/kernels/frame_plan.h"
#include "codegen/kernels/framed/stft_kernel.h"
#include "codegen/kernels/kernel_contract.h"
#include "compile_bench_support.h"
#include "cuda/compile.h"
#include "cuda/context.h"
#include "cuda/nvrtc_api.h"
#include "cuda/nvrtc_compile.h"
#include "cuda_like/ops/cqt/cqt_frame_route.h"

namespace wispen {
namespace {

using Clock = std::chrono::steady_clock;
using codegen::GeneratedKernel;

struct Case {
  Precision prec;
  int n_fft;
};

const Case kShapes[] = {
    {Precision::kFloat, 256},
    {Precision::kDouble, 256},
};

constexpr int kHop = 64, kFrames = 64, kChroma = 12;
constexpr double kEps = 1e-10;

// The forward STFT of the same length (the reference row).
FramePlan stft_plan_of(const Case& c) {
  const int hop = kHop, pad = c.n_fft / 2, len = kFrames * hop;
  const int frames = (len + 2 * pad - c.n_fft) / hop + 1;
  FramePlan p =
      make_pow2_frame_plan(c.prec, c.n_fft, hop, pad, len, frames, 0, 0, 0, kEps, 0, 0, c.prec, 0);
  p.in_prec = p.out_prec = c.prec;
  p.window_mode = 0;
  p.power = 2;
  p.output_kind = 3;
  p.eps = kEps;
  return p;
}

// The fused octave kernel's plan as the driver makes it for one octave of kFrames frames over a
// padded row (48 KiB of shared memory per block), in dB stored in the compute precision.
FramePlan cqtf_plan_of(const Case& c) {
  const std::int64_t plen = static_cast<std::int64_t>(kFrames - 1) * kHop + c.n_fft;
  const int kind = static_cast<int>(OutputKind::kDb);
  const CqtFrameLaunchPlan lp =
      c.prec == Precision::kDouble
          ? plan_cqt_frame_launch<double>(c.n_fft, kHop, plen, kFrames, kind, kEps, 1, 48 * 1024)
          : plan_cqt_frame_launch<float>(c.n_fft, kHop, plen, kFrames, kind, kEps, 1, 48 * 1024);
  if (lp.decline != CqtFrameDecline::kNone) {
    std::fprintf(stderr, "bench_cqt_kernels: the fused octave route declines n_fft %d\n", c.n_fft);
    std::exit(1);
  }
  return lp.plan;
}

struct Generator {
  const char* name;
  std::function<GeneratedKernel(const Case&)> make;
};

std::vector<Generator> generators() {
  const codegen::Backend& d = codegen::cuda_backend();
  const OutputKind db = OutputKind::kDb;
  return {
      {"stft (forward)",
       [&d](const Case& c) { return codegen::gen_stft_kernel(stft_plan_of(c), d); }},
      {"cqtf",
       [&d, db](const Case& c) { return codegen::gen_cqtf_kernel(cqtf_plan_of(c), db, d); }},
      {"hbdec", [&d](const Case& c) { return codegen::gen_hbdec_kernel(c.prec, c.prec, d); }},
      {"cqtpad (half in)",
       [&d](const Case& c) { return codegen::gen_cqtpad_kernel(c.prec, Precision::kHalf, d); }},
      {"cqtred",
       [&d, db](const Case& c) { return codegen::gen_cqtred_kernel(c.prec, db, c.prec, d); }},
      {"chroma",
       [&d](const Case& c) { return codegen::gen_chroma_kernel(c.prec, kChroma, c.prec, d); }},
      {"cqtgc", [&d, db](const Case& c) { return codegen::gen_cqtgc_kernel(c.prec, db, d); }},
      {"cqtradj", [&d](const Case& c) { return codegen::gen_cqtradj_kernel(c.prec, d); }},
      {"hbadj", [&d](const Case& c) { return codegen::gen_hbadj_kernel(c.prec, d); }},
      {"cqtaddsl", [&d](const Case& c) { return codegen::gen_cqtaddsl_kernel(c.prec, d); }},
      {"chradj", [&d](const Case& c) { return codegen::gen_chradj_kernel(c.prec, kChroma, d); }},
      {"icqtdual", [&d](const Case& c) { return codegen::gen_icqtdual_kernel(c.prec, d); }},
      {"icqtola", [&d](const Case& c) { return codegen::gen_icqtola_kernel(c.prec, d); }},
      {"vdot", [&d](const Case& c) { return codegen::gen_vdot_kernel(c.prec, d); }},
      {"cgalpha", [&d](const Case& c) { return codegen::gen_cgalpha_kernel(c.prec, d); }},
      {"cgbeta", [&d](const Case& c) { return codegen::gen_cgbeta_kernel(c.prec, d); }},
      {"vaxpby", [&d](const Case& c) { return codegen::gen_vaxpby_kernel(c.prec, d); }},
  };
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Best µs per call over three rounds of at least 20 ms each.
double generation_us(const Generator& g, const Case& p) {
  double best = 1e30;
  for (int round = 0; round < 3; ++round) {
    long reps = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    do {
      const GeneratedKernel k = g.make(p);
      ++reps;
      elapsed = ms_since(start);
    } while (elapsed < 20);
    best = std::min(best, elapsed * 1e3 / reps);
  }
  return best;
}

std::string key_of(const GeneratedKernel& k) {
  return "bench_cqt_" + std::to_string(kernel_disk_key(k.source, k.launch.entry)) + "_";
}

void warm_up(device_handle_t dev) {
  bench::warm_up_compiler("bench_cqt_kernels_warm_up", dev);
}

int warm_child() {
  const device_handle_t dev = ensure_device(0);
  warm_up(dev);
  for (const Case& c : kShapes) {
    for (const Generator& g : generators()) {
      const GeneratedKernel k = g.make(c);
      const auto start = Clock::now();
      get_function(
          key_of(k), dev, [&] { return k.source; }, k.launch.entry.c_str());
      std::printf("%.3f\n", ms_since(start));
    }
  }
  return 0;
}

}  // namespace
}  // namespace wispen

int main(int argc, char** argv) {
  using namespace wispen;
  setenv("WISPEN_NVRTC_PATH", WISPEN_BENCH_NVRTC_STANDIN, 0);
  const bool warm = argc > 1 && std::strcmp(argv[1], "--warm") == 0;
  char cache_dir[] = "/tmp/wispen-bench-cqt-kernels-XXXXXX";
  if (!warm) {
    if (!mkdtemp(cache_dir)) {
      std::perror("bench_cqt_kernels: mkdtemp");
      return 1;
    }
    setenv("WISPEN_CACHE_DIR", cache_dir, 1);  // cold: an empty disk cache, kept for the child
  }
  if (dlopen(WISPEN_BENCH_CUDA_STANDIN, RTLD_NOW | RTLD_GLOBAL) == nullptr) {
    std::fprintf(stderr, "bench_cqt_kernels: %s\n", dlerror());
    return 1;
  }
  if (warm) return warm_child();

  const device_handle_t dev = ensure_device(0);
  warm_up(dev);
  cuda_dl::NvrtcApi& nv = cuda_dl::require_nvrtc();
  struct Row {
    const char* name;
    const Case* shape;
    double gen_us, text_kb, cold_ms, ref_cold_ms;
    std::size_t ref;  // the row of the forward STFT kernel of this shape
  };
  std::vector<Row> rows;
  for (const Case& c : kShapes) {
    double ref_cold = 0;
    const std::size_t ref = rows.size();
    for (const Generator& g : generators()) {
      Row r{g.name, &c, generation_us(g, c), 0, 0, 0, ref};
      const GeneratedKernel k = g.make(c);
      r.text_kb = static_cast<double>(k.source.size()) / 1024.0;
      const auto start = Clock::now();
      cuda_dl::compile_kernel_image(nv, k.source, k.launch.entry, 8, 6);
      r.cold_ms = ms_since(start);
      if (ref_cold == 0) ref_cold = r.cold_ms;
      r.ref_cold_ms = ref_cold;
      try {  // fills the disk cache for the second process
        get_function(
            key_of(k), dev, [&] { return k.source; }, k.launch.entry.c_str());
      } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_cqt_kernels: %s: %s\n", g.name, e.what());
        return 1;
      }
      rows.push_back(r);
    }
  }
  const std::vector<double> disk_ms = bench::run_warm_child(argv[0]);
  const auto disk = [&disk_ms](std::size_t i) { return i < disk_ms.size() ? disk_ms[i] : -1.0; };
  std::printf("%-18s %-4s %6s %8s %7s %8s %7s %8s %9s %9s\n", "kernel", "prec", "n_fft", "gen us",
              "text KB", "cold ms", "disk ms", "gen/cold", "cold/stft", "disk/stft");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    std::printf("%-18s %-4s %6d %8.1f %7.1f %8.1f %7.3f %8.4f %9.2f %9.2f\n", r.name,
                r.shape->prec == Precision::kDouble ? "f64" : "f32", r.shape->n_fft, r.gen_us,
                r.text_kb, r.cold_ms, disk(i), r.gen_us / 1e3 / r.cold_ms,
                r.cold_ms / r.ref_cold_ms, disk(i) / disk(r.ref));
  }
  std::printf(
      "\nGoals: cold ms <= 300 per kernel, disk ms <= 1 per kernel, gen/cold small. Device speed "
      "is not measurable without a GPU.\n");
  std::string remove = std::string("rm -rf '") + cache_dir + "'";
  return std::system(remove.c_str()) == 0 ? 0 : 1;
}
