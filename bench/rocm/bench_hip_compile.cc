// What getting a HIP kernel costs without a GPU, per generator, on the stand-in HIP runtime with
// the real hipRTC (Debian 12's, behind the test wrapper, compiling for gfx90a):
// - cold ms: compile_and_load of a text no cache holds (hipRTC, the disk write, the load);
// - mem us: the same call again in the same process (one lookup in memory);
// - disk ms: the same call in a second process, from the code-object file, with no hipRTC
//   reachable (so nothing can compile);
// - disk/cold, mem/disk: the ratios of the same run (goals: cold <= 500 ms, disk <= 1 ms).
// Usage: bench_hip_compile  (it runs itself a second time with --warm for the disk column)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "codegen/hip_backend.h"
#include "codegen/kernels/conv_kernels.h"
#include "codegen/kernels/fft_radix_plan.h"
#include "codegen/kernels/fft_smem_kernel.h"
#include "codegen/kernels/frame_plan.h"
#include "codegen/kernels/framed/stft_kernel.h"
#include "codegen/kernels/lfilter_kernels.h"
#include "rocm/compile.h"
#include "rocm/context.h"
#include "rocm/hip_api.h"

namespace {

using namespace wispen;
using namespace wispen::codegen;
using Clock = std::chrono::steady_clock;

struct Row {
  const char* what;
  GeneratedKernel kernel;
};

std::vector<Row> rows() {
  const Backend& d = hip_backend();
  const int frames = (4096 + 512 - 512) / 128 + 1;
  FramePlan stft = make_pow2_frame_plan(Precision::kFloat, 512, 128, 256, 4096, frames, 0, 0, 0,
                                        1e-10, 0, 0, Precision::kFloat, 0);
  int leftover = 1;
  return {
      {"stft f32 512", gen_stft_kernel(stft, d)},
      {"fft smem f32 1000",
       gen_fft_smem_kernel(1000, factorize_fft_radices(1000, false, leftover), Precision::kFloat,
                           64, d, false, 1, Precision::kFloat, false)},
      {"conv pad f32/half", gen_convpad_kernel(Precision::kFloat, Precision::kHalf, d)},
      {"lfilter f64", gen_lfilter_kernel(2, 3, Precision::kDouble, d, 32, 16)},
  };
}

double seconds_of(const std::function<void()>& step) {
  const auto t0 = Clock::now();
  step();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The disk column: every kernel once, from the files of the first run.
int warm_run() {
  ensure_device(0);
  for (const Row& r : rows()) {
    const double s =
        seconds_of([&] { compile_and_load(0, r.kernel.source, r.kernel.launch.entry); });
    std::printf("%.6f\n", s);
  }
  return hip_dl::hiprtc_api() == nullptr ? 0 : 2;  // 2: a hipRTC was reachable after all
}

}  // namespace

int main(int argc, char** argv) {
  setenv("WISPEN_HIP_PATH", WISPEN_BENCH_HIP_STANDIN, 1);
  if (argc == 2 && std::strcmp(argv[1], "--warm") == 0) return warm_run();
  char dir_template[] = "/tmp/wispen_bench_hip-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) return 1;
  const std::string cache = dir_template;
  setenv("WISPEN_CACHE_DIR", cache.c_str(), 1);
  setenv("WISPEN_HIPRTC_PATH", WISPEN_BENCH_HIPRTC_STANDIN, 1);
  ensure_device(0);
  const std::vector<Row> all = rows();
  std::vector<double> cold, mem;
  for (const Row& r : all) {
    cold.push_back(
        seconds_of([&] { compile_and_load(0, r.kernel.source, r.kernel.launch.entry); }));
    constexpr int kRepeats = 1000;
    mem.push_back(seconds_of([&] {
                    for (int i = 0; i < kRepeats; ++i) {
                      compile_and_load(0, r.kernel.source, r.kernel.launch.entry);
                    }
                  }) /
                  kRepeats);
  }
  // The second process: same cache folder, no hipRTC.
  const std::string command =
      "env -u WISPEN_HIPRTC_PATH /proc/" + std::to_string(getpid()) + "/exe --warm";
  std::vector<double> disk;
  if (FILE* child = popen(command.c_str(), "r")) {
    double s = 0;
    while (std::fscanf(child, "%lf", &s) == 1) disk.push_back(s);
    if (pclose(child) != 0) disk.clear();
  }
  std::filesystem::remove_all(cache);
  std::printf("%-20s %9s %9s %9s %10s %9s\n", "kernel", "cold ms", "mem us", "disk ms", "disk/cold",
              "mem/disk");
  for (std::size_t i = 0; i < all.size(); ++i) {
    const double d = i < disk.size() ? disk[i] : 0.0;
    std::printf("%-20s %9.1f %9.2f %9.3f %10.5f %9.4f\n", all[i].what, cold[i] * 1e3, mem[i] * 1e6,
                d * 1e3, d / cold[i], d > 0 ? mem[i] / d : 0.0);
  }
  if (disk.size() != all.size()) std::printf("second process failed: no disk column\n");
  return 0;
}
