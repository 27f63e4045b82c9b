// Speed of the kernel executor, for planning GPU tests in CI: one 1024-thread block with ten
// barriers, a few hundred small launches, and the costs of loading a program (real NVRTC through
// the stand-in, then the host compile, cold and cached). Each figure is set beside the same work
// done by a plain CPU loop in this run.
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "kernel_exec/executor.h"
#include "kernel_exec/image_format.h"

using namespace wispen::kernel_exec;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) {
  // Converts to fractional milliseconds, so intervals well below one millisecond keep their value
  // instead of rounding to zero.
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// main fills these from dlsym by position, so the order of the fields must match the initialiser
// there.
struct Nvrtc {
  int (*Create)(void**, const char*, const char*, int, const char* const*, const char* const*);
  int (*Compile)(void*, int, const char* const*);
  int (*PtxSize)(void*, std::size_t*);
  int (*Ptx)(void*, char*);
  int (*Destroy)(void**);
};

// Returns the PTX bytes that main passes to Module::load. The size is asked for first because the
// caller owns the buffer the text is copied into. An empty vector means the compilation was
// refused, which main tests before loading.
std::vector<unsigned char> compile(const Nvrtc& nv, const std::string& source) {
  void* prog = nullptr;
  nv.Create(&prog, source.c_str(), "bench.cu", 0, nullptr, nullptr);
  const char* opts[] = {"--gpu-architecture=sm_86", "--std=c++14"};
  if (nv.Compile(prog, 2, opts) != 0) return {};
  std::size_t n = 0;
  nv.PtxSize(prog, &n);
  std::vector<unsigned char> image(n);
  nv.Ptx(prog, reinterpret_cast<char*>(image.data()));
  nv.Destroy(&prog);
  return image;
}

// tree_sum folds the upper half of the live range onto the lower: half runs 512, 256, down to 1,
// ten steps, after which s[0] holds the total. In each step threads below half write their own
// slot and read one at or above half, so no thread reads a slot another is writing; the barrier
// ends the step before the range shrinks.
const char* kSource = R"(
extern "C" __global__ void __launch_bounds__(1024) tree_sum(const float* x, float* out) {
  __shared__ float s[1024];
  s[threadIdx.x] = x[blockIdx.x * 1024 + threadIdx.x];
  __syncthreads();
  for (int half = 512; half > 0; half >>= 1) {
    if (threadIdx.x < half) s[threadIdx.x] += s[threadIdx.x + half];
    __syncthreads();
  }
  if (threadIdx.x == 0) out[blockIdx.x] = s[0];
}
extern "C" __global__ void scale(float* y, float a, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) y[i] *= a;
}
)";

}  // namespace

int main() {
  void* h = dlopen(WISPEN_NVRTC_STANDIN_PATH, RTLD_NOW);
  if (!h) {
    std::printf("stand-in NVRTC not loadable\n");
    return 1;
  }
  Nvrtc nv{reinterpret_cast<decltype(Nvrtc::Create)>(dlsym(h, "nvrtcCreateProgram")),
           reinterpret_cast<decltype(Nvrtc::Compile)>(dlsym(h, "nvrtcCompileProgram")),
           reinterpret_cast<decltype(Nvrtc::PtxSize)>(dlsym(h, "nvrtcGetPTXSize")),
           reinterpret_cast<decltype(Nvrtc::Ptx)>(dlsym(h, "nvrtcGetPTX")),
           reinterpret_cast<decltype(Nvrtc::Destroy)>(dlsym(h, "nvrtcDestroyProgram"))};

  // A fresh comment makes the host compile cold.
  const std::string fresh = "// " + std::to_string(Clock::now().time_since_epoch().count()) + "\n";
  auto t = Clock::now();
  auto image = compile(nv, fresh + kSource);
  const double nvrtc_ms = ms_since(t);
  if (image.empty()) return 1;
  Outcome o;
  t = Clock::now();
  auto module = Module::load(image.data(), &o);
  const double cold_ms = ms_since(t);
  t = Clock::now();
  // Loads the identical bytes a second time, while the first module is still alive, to time the
  // cached path.
  auto again = Module::load(image.data(), &o);
  const double cached_ms = ms_since(t);
  if (!module || !again) {
    std::printf("load failed: %s\n", o.message.c_str());
    return 1;
  }

  // All ones sum to 1024, which float holds exactly in any order of addition, so the tree sum and
  // the plain loop can be compared with == at the end.
  std::vector<float> x(1024, 1.0f), out(1, 0.0f);
  const float* xp = x.data();
  float* op = out.data();
  // Each entry is the address of an argument's value, so a pointer parameter needs a pointer
  // variable of its own to point at.
  void* sum_args[] = {&xp, &op};
  const Kernel& sum = *module->find("tree_sum");
  launch(sum, {{1, 1, 1}, {1024, 1, 1}, 0}, sum_args);  // warm-up: stacks, threads
  const int reps = 20;
  t = Clock::now();
  for (int r = 0; r < reps; ++r) launch(sum, {{1, 1, 1}, {1024, 1, 1}, 0}, sum_args);
  const double block_ms = ms_since(t) / reps;
  t = Clock::now();
  float ref = 0;
  for (int r = 0; r < reps; ++r) {
    // Restarting from zero each round leaves ref as the sum of one pass, comparable with out[0].
    ref = 0;
    for (float v : x) ref += v;
  }
  const double loop_ms = ms_since(t) / reps;

  std::vector<float> y(4096, 1.0f);
  float* yp = y.data();
  // Every launch scales y in place, so the factor stays close to one: after 300 launches the
  // values are about 1.03, far from overflow.
  float a = 1.0001f;
  int n = 4096;
  void* scale_args[] = {&yp, &a, &n};
  const Kernel& scale = *module->find("scale");
  const int launches = 300;
  t = Clock::now();
  // 16 blocks of 256 threads cover exactly the 4096 elements, so the i < n test in scale holds for
  // every thread.
  for (int r = 0; r < launches; ++r) launch(scale, {{16, 1, 1}, {256, 1, 1}, 0}, scale_args);
  const double small_ms = ms_since(t);

  std::printf("%-44s %10s\n", "kernel executor", "ms");
  std::printf("%-44s %10.3f\n", "NVRTC compile through the stand-in", nvrtc_ms);
  std::printf("%-44s %10.3f\n", "host compile of the program (cold)", cold_ms);
  std::printf("%-44s %10.3f\n", "module load from the host-compile cache", cached_ms);
  std::printf("%-44s %10.3f   (plain loop %.4f ms, ratio %.0f)\n", "1024-thread block, 10 barriers",
              block_ms, loop_ms, block_ms / loop_ms);
  std::printf("%-44s %10.3f   (%.3f ms per launch)\n", "300 launches of 16 x 256 threads", small_ms,
              small_ms / launches);
  return out[0] == ref ? 0 : 1;
}
