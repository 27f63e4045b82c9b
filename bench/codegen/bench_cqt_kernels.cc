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
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
#include "cuda_like/ops/cqt/cqt_frame_route.h"
#include "generator_table.h"

namespace wispen {
namespace {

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

}  // namespace
}  // namespace wispen

int main(int argc, char** argv) {
  using namespace wispen;
  const std::optional<bench::CompileBenchProcess> process =
      bench::start_compile_bench("bench_cqt_kernels", argc, argv);
  if (!process) return 1;
  return bench::run_generator_table(
      *process, bench::generator_rows(kShapes, generators(), [](const Case& c) { return c; }),
      {"bench_cqt_", true});
}
