// What the gradient kernels cost before they run on a GPU, per generator at n_fft 1024 and 4096
// (hop n_fft/4), float and double, with the forward fused STFT kernel of the same length as the
// reference measured in the same run:
// - gen us, text KB: generating the text (µs per call) and its size;
// - cold ms: NVRTC compiling it for sm_86 (the stand-in NVRTC, which runs the real NVRTC 13);
// - disk ms: getting the compiled kernel in a second process from the binding's disk cache (the
//   stand-in's module load, no NVRTC; goal <= 1 ms);
// - gen/cold: generation over cold compile (goal: a small fraction);
// - cold/stft: cold compile over the forward STFT kernel's of the same length and precision.
// Device speed is not measurable without a GPU; launch and traffic figures belong to the drivers
// that launch these kernels.
//
// Usage: bench_gradient_kernels  (it runs itself a second time with --warm for the disk column)
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "codegen/cuda_backend.h"
#include "codegen/kernels/frame_plan.h"
#include "codegen/kernels/framed/stft_kernel.h"
#include "codegen/kernels/gradient/gradient_kernels.h"
#include "codegen/kernels/kernel_contract.h"
#include "compile_bench_support.h"
#include "cuda/compile.h"
#include "cuda/context.h"
#include "cuda/nvrtc_api.h"
#include "cuda/nvrtc_compile.h"

namespace wispen {
namespace {

using Clock = std::chrono::steady_clock;
using codegen::GeneratedKernel;

struct Case {
  const char* name;
  Precision prec;
  int n_fft;
};

const Case kShapes[] = {
    {"", Precision::kFloat, 1024},
    {"", Precision::kDouble, 1024},
    {"", Precision::kFloat, 4096},
};

FramePlan plan_of(const Case& c) {
  const int hop = c.n_fft / 4, pad = c.n_fft / 2, len = 32 * hop;
  const int frames = (len + 2 * pad - c.n_fft) / hop + 1;
  FramePlan p =
      make_pow2_frame_plan(c.prec, c.n_fft, hop, pad, len, frames, 0, 0, 0, 1e-10, 0, 0, c.prec, 0);
  p.in_prec = p.out_prec = c.prec;
  p.window_mode = 0;
  p.n_mels = 128;
  p.power = 2;
  p.output_kind = 3;
  p.eps = 1e-10;
  p.deterministic = true;
  return p;
}

struct Generator {
  const char* name;
  std::function<GeneratedKernel(const FramePlan&)> make;
};

std::vector<Generator> generators() {
  const codegen::Backend& d = codegen::cuda_backend();
  return {
      {"stft (forward)", [&d](const FramePlan& p) { return codegen::gen_stft_kernel(p, d); }},
      {"stft_adjoint", [&d](const FramePlan& p) { return codegen::gen_stft_adjoint_kernel(p, d); }},
      {"stft_adjoint_mode",
       [&d](const FramePlan& p) { return codegen::gen_stft_adjoint_mode_kernel(p, d); }},
      {"mel_adjoint", [&d](const FramePlan& p) { return codegen::gen_mel_adjoint_kernel(p, d); }},
      {"istft_adjoint",
       [&d](const FramePlan& p) { return codegen::gen_istft_adjoint_kernel(p, d); }},
      {"istft_adjoint_pre",
       [&d](const FramePlan& p) { return codegen::gen_istft_adjoint_pre_kernel(p, d); }},
      {"stft_adjoint_crop",
       [&d](const FramePlan& p) { return codegen::gen_stft_adjoint_crop_kernel(p, d); }},
      {"gadjpack",
       [&d](const FramePlan& p) { return codegen::gen_gadjpack_kernel(p.n_fft, 256, p.prec, d); }},
      {"gchain",
       [&d](const FramePlan& p) {
         return codegen::gen_gchain_kernel(p.n_fft, 256, p.prec, d, OutputKind::kDb, p.eps);
       }},
      {"gwreal",
       [&d](const FramePlan& p) { return codegen::gen_gwreal_kernel(p.n_fft, 256, p.prec, d); }},
      {"giadjgather",
       [&d](const FramePlan& p) {
         return codegen::gen_giadjgather_kernel(p.n_fft, 256, p.prec, d);
       }},
      {"giadjstore",
       [&d](const FramePlan& p) {
         return codegen::gen_giadjstore_kernel(p.n_fft, 256, p.prec, d);
       }},
      {"meladjcoef",
       [&d](const FramePlan& p) {
         return codegen::gen_meladjcoef_kernel(p.n_mels, p.n_fft / 2 + 1, 256, p.prec, d, true,
                                               p.power, p.eps);
       }},
      {"meladjpack",
       [&d](const FramePlan& p) {
         return codegen::gen_meladjpack_kernel(p.n_fft, p.n_mels, p.n_fft / 2 + 1, 256, p.prec, d,
                                               p.power);
       }},
  };
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Best µs per call over three rounds of at least 20 ms each.
double generation_us(const Generator& g, const FramePlan& p) {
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
  return "bench_gradient_" + std::to_string(kernel_disk_key(k.source, k.launch.entry)) + "_";
}

void warm_up(device_handle_t dev) {
  bench::warm_up_compiler("bench_gradient_kernels_warm_up", dev);
}

int warm_child() {
  const device_handle_t dev = ensure_device(0);
  warm_up(dev);
  for (const Case& c : kShapes) {
    const FramePlan p = plan_of(c);
    for (const Generator& g : generators()) {
      const GeneratedKernel k = g.make(p);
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
  char cache_dir[] = "/tmp/wispen-bench-gradient-kernels-XXXXXX";
  if (!warm) {
    if (!mkdtemp(cache_dir)) {
      std::perror("bench_gradient_kernels: mkdtemp");
      return 1;
    }
    setenv("WISPEN_CACHE_DIR", cache_dir, 1);  // cold: an empty disk cache, kept for the child
  }
  if (dlopen(WISPEN_BENCH_CUDA_STANDIN, RTLD_NOW | RTLD_GLOBAL) == nullptr) {
    std::fprintf(stderr, "bench_gradient_kernels: %s\n", dlerror());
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
  };
  std::vector<Row> rows;
  for (const Case& c : kShapes) {
    const FramePlan p = plan_of(c);
    double ref_cold = 0;
    for (const Generator& g : generators()) {
      Row r{g.name, &c, generation_us(g, p), 0, 0, 0};
      const GeneratedKernel k = g.make(p);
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
        std::fprintf(stderr, "bench_gradient_kernels: %s: %s\n", g.name, e.what());
        return 1;
      }
      rows.push_back(r);
    }
  }
  const std::vector<double> disk_ms = bench::run_warm_child(argv[0]);
  std::printf("%-18s %-4s %6s %8s %7s %8s %7s %8s %9s\n", "kernel", "prec", "n_fft", "gen us",
              "text KB", "cold ms", "disk ms", "gen/cold", "cold/stft");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    std::printf("%-18s %-4s %6d %8.1f %7.1f %8.1f %7.2f %8.4f %9.2f\n", r.name,
                r.shape->prec == Precision::kDouble ? "f64" : "f32", r.shape->n_fft, r.gen_us,
                r.text_kb, r.cold_ms, i < disk_ms.size() ? disk_ms[i] : -1.0,
                r.gen_us / 1e3 / r.cold_ms, r.cold_ms / r.ref_cold_ms);
  }
  std::printf(
      "\nGoals: cold ms <= 300 per kernel, disk ms <= 1 per kernel, gen/cold small. Device speed "
      "is not measurable without a GPU.\n");
  std::string remove = std::string("rm -rf '") + cache_dir + "'";
  return std::system(remove.c_str()) == 0 ? 0 : 1;
}
