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
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "codegen/cuda_backend.h"
#include "codegen/kernels/frame_plan.h"
#include "codegen/kernels/framed/stft_kernel.h"
#include "codegen/kernels/gradient/gradient_kernels.h"
#include "generator_table.h"

namespace wispen {
namespace {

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

}  // namespace
}  // namespace wispen

int main(int argc, char** argv) {
  using namespace wispen;
  const std::optional<bench::CompileBenchProcess> process =
      bench::start_compile_bench("bench_gradient_kernels", argc, argv);
  if (!process) return 1;
  return bench::run_generator_table(*process, bench::generator_rows(kShapes, generators(), plan_of),
                                    {"bench_gradient_", false});
}
