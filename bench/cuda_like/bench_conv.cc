// The GPU convolutions and IIR filter on the stand-in CUDA driver with an executor that runs
// nothing (no device speed is measured here: there is no device). Per operation on 16 rows of
// 2^16 samples with kernels of 8, 512 and 4096 taps (the filter: p 4, m1 3): launches (the
// transforms' included), fills, device allocations and copies of a warm call, and the
// global-memory bytes of the buffers each launch reads and writes over the minimum (inputs read
// once, output written once). Per kernel: generation time, NVRTC cold compile (the real compiler
// behind the stand-in NVRTC) and the warm start of a second process from the disk cache.
//
// Usage: bench_conv            (the tables; runs itself again for the warm start)
//        bench_conv --warm DIR (the second process: kernel lookups from the disk cache in DIR)
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "codegen/cuda_backend.h"
#include "codegen/kernels/conv_kernels.h"
#include "codegen/kernels/lfilter_kernels.h"
#include "cuda/nvrtc_api.h"
#include "cuda/nvrtc_compile.h"
#include "cuda_like/ops/conv/conv_driver.h"
#include "cuda_like/ops/conv_direct/conv_direct_driver.h"
#include "cuda_like/ops/lfilter/lfilter_driver.h"
#include "standin_bench_support.h"

namespace {

using namespace wispen;

// What the launches of one call touch: bytes of the buffers each launch reads and writes, from
// the kernel's arguments (element sizes given by the operation being measured).
struct Traffic {
  long launches = 0;
  double bytes = 0;
  double es = 4;   // stored value
  double ces = 4;  // compute value
  std::int64_t nf = 0;
};
Traffic g_traffic;

template <typename T>
T arg(const cuda_standin::KernelLaunch& l, int i) {
  return *static_cast<const T*>(l.args[i]);
}

void count(const cuda_standin::KernelLaunch& l) {
  Traffic& t = g_traffic;
  ++t.launches;
  const std::string_view k = l.kernel;
  const double rows_y = l.grid.y;
  if (k == "wispen_convdir") {
    const double n = arg<std::int64_t>(l, 3), m = arg<std::int64_t>(l, 4);
    const double L = arg<std::int64_t>(l, 5);
    const bool share = arg<int>(l, 7) != 0;
    t.bytes += rows_y * (n + L) * t.es + (share ? 1 : rows_y) * m * t.es;
  } else if (k == "wispen_convpad") {
    const double n = arg<std::int64_t>(l, 2), plen = arg<std::int64_t>(l, 3);
    t.bytes += rows_y * ((n < plen ? n : plen) * t.es + plen * t.ces);
  } else if (k == "wispen_convmul") {
    const double nb = arg<std::int64_t>(l, 2);
    const bool own = arg<int>(l, 3) != 0;
    t.bytes += (own ? rows_y : 1) * nb * 2 * t.ces + rows_y * nb * 4 * t.ces;
  } else if (k == "wispen_convslice") {
    const double L = arg<std::int64_t>(l, 4);
    t.bytes += rows_y * L * (t.ces + t.es);
  } else if (k == "wispen_lfilter") {
    // The row is read in the local pass and again in the replay, and written once.
    const double T = arg<std::int64_t>(l, 5);
    t.bytes += l.grid.x * T * 3 * t.es;
  } else if (k.find("fft") != std::string_view::npos) {
    const double rows = arg<int>(l, 3);
    const double nf = static_cast<double>(t.nf);
    const double bins = static_cast<double>(t.nf / 2 + 1) * 2 * t.ces;
    if (k.find("irfft") != std::string_view::npos) {
      t.bytes += rows * (bins + nf * t.ces);
    } else if (k.find("rfft") != std::string_view::npos) {
      t.bytes += rows * (nf * t.ces + bins);
    } else {
      t.bytes += rows * nf * 4 * t.ces;
    }
  }
}

long (*g_calls)(const char*) = nullptr;
void (*g_clear)() = nullptr;

struct Kernel {
  const char* what;
  std::function<codegen::GeneratedKernel()> make;
  codegen::GeneratedKernel k;
};

std::vector<Kernel> kernels() {
  static const codegen::Backend& d = codegen::cuda_backend();
  static constexpr Precision F = Precision::kFloat, D = Precision::kDouble, H = Precision::kHalf;
  std::vector<Kernel> out = {
      {"convpad f32", [] { return codegen::gen_convpad_kernel(F, F, d); }, {}},
      {"convpad f32/half", [] { return codegen::gen_convpad_kernel(F, H, d); }, {}},
      {"convmul f64", [] { return codegen::gen_convmul_kernel(D, d); }, {}},
      {"convstage cplx rev conj",
       [] { return codegen::gen_convstage_kernel(D, D, true, true, true, d); },
       {}},
      {"convrowsum f32", [] { return codegen::gen_convrowsum_kernel(F, F, false, d); }, {}},
      {"convslice f32", [] { return codegen::gen_convslice_kernel(F, F, d); }, {}},
      {"convdir f32", [] { return codegen::gen_convdir_kernel(F, F, d); }, {}},
      {"convdir f32/half", [] { return codegen::gen_convdir_kernel(F, H, d); }, {}},
      {"lfilter_pack p4 m3 f64", [] { return codegen::gen_lfilter_pack_kernel(4, 3, D, d); }, {}},
      {"lfilter p4 m3 f32", [] { return codegen::gen_lfilter_kernel(4, 3, F, d, 256, 16); }, {}},
      {"lfilter p8 m5 f64", [] { return codegen::gen_lfilter_kernel(8, 5, D, d, 256, 16); }, {}},
  };
  for (Kernel& k : out) k.k = k.make();
  return out;
}

int warm_start(const char* dir) {
  setenv("WISPEN_CACHE_DIR", dir, 1);
  const device_handle_t dev = ensure_device(0);
  std::printf("%-26s %12s\n", "kernel", "warm (ms)");
  for (const Kernel& k : kernels()) {
    const double ms = bench::seconds_once([&] {
                        get_function(
                            k.k.key, dev, [&] { return k.k.source; }, k.k.launch.entry.c_str());
                      }) *
                      1e3;
    std::printf("%-26s %12.3f\n", k.what, ms);
  }
  return 0;
}

struct Op {
  const char* name;
  int taps;
  std::function<void()> call;
  double es, ces;
  std::int64_t nf;
  double minimum;  // bytes: inputs once, output once
};

}  // namespace

int main(int argc, char** argv) {
  const std::optional<bench::Standin> standin = bench::load_standin(
      "bench_conv", new bench::IdleExecutor(
                        {"wispen_convpad", "wispen_convmul", "wispen_convslice", "wispen_convstage",
                         "wispen_convrowsum", "wispen_convdir", "wispen_lfilter",
                         "wispen_lfilter_pack", "wispen_fft", "wispen_rfft", "wispen_irfft",
                         "wispen_rfft_tiny", "wispen_rfft2", "wispen_rsplit", "wispen_rpack"},
                        count));
  if (!standin) return 1;
  g_calls = standin->control<long(const char*)>("cuda_standin_calls");
  g_clear = standin->control<void()>("cuda_standin_clear_log");
  const cuda_dl::NvrtcApi* nv = standin->nvrtc;
  if (argc == 3 && std::strcmp(argv[1], "--warm") == 0) return warm_start(argv[2]);
  // Every compile of this run lands in a fresh disk cache, which the second process reads.
  char dir[] = "/tmp/wispen_bench_conv_XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  setenv("WISPEN_CACHE_DIR", dir, 1);

  ensure_device(0);
  const std::int64_t R = 16, N = 1 << 16;
  const devptr_t a = 0x10000000, b = 0x20000000, y = 0x30000000, cf = 0x40000000;
  std::vector<Op> ops;
  for (int m : {8, 512, 4096}) {
    const std::int64_t L = N + m - 1;
    const double mn4 = static_cast<double>(R * N + m + R * L) * 4;
    ops.push_back({"conv_direct f32", m,
                   [=] { conv_direct_core<float>(a, b, y, R, 1, N, m, 0, L, false, 0, nullptr); },
                   4, 4, 0, mn4});
    // The FFT convolution at nf = 2^17 (linear) and, where the transform routes of this build
    // stop short of it, the circular nf = 2^16 form.
    for (std::int64_t nf : {std::int64_t{1} << 17, std::int64_t{1} << 16}) {
      const std::int64_t out = nf >= L ? L : nf;
      const double mn = static_cast<double>(R * N + m + R * out) * 4;
      ops.push_back(
          {nf >= L ? "conv_fft f32 (linear)" : "conv_fft f32 (circular)", m,
           [=] { conv_fft_core<float>(a, b, y, R, 1, N, m, nf, 0, out, false, 0, nullptr); }, 4, 4,
           nf, mn});
    }
  }
  // Rows of 2^13 samples, nf 2^14: transform lengths this build's routes serve.
  for (int m : {8, 512, 4096}) {
    const std::int64_t n = 1 << 13, nf = 1 << 14, L = n + m - 1;
    ops.push_back({"conv_fft f32 (2^13)", m,
                   [=] { conv_fft_core<float>(a, b, y, R, 1, n, m, nf, 0, L, false, 0, nullptr); },
                   4, 4, nf, static_cast<double>(R * n + m + R * L) * 4});
  }
  ops.push_back(
      {"lfilter f32 p4 m3", 3,
       [=] { lfilter_core<float>(a, y, cf, 0, 0, false, R, N, 4, 3, 0, nullptr, 256, 16); }, 4, 4,
       0, static_cast<double>(2 * R * N) * 4});
  ops.push_back({"lfilter_pack p4 m3", 3,
                 [=] { lfilter_pack_core<float>(b, a, cf, 4, 3, 0, nullptr); }, 4, 4, 0, 0});

  std::printf("%-24s %5s %8s %5s %6s %6s %10s\n", "operation", "taps", "launches", "fills",
              "allocs", "copies", "bytes/min");
  for (const Op& op : ops) {
    g_traffic.es = op.es;
    g_traffic.ces = op.ces;
    g_traffic.nf = op.nf;
    try {
      op.call();  // warm: compiles, fills the pools
    } catch (const std::exception& e) {
      std::printf("%-24s %5d   not run here: %s\n", op.name, op.taps, e.what());
      continue;
    }
    g_traffic.launches = 0;
    g_traffic.bytes = 0;
    g_clear();
    op.call();
    const long copies = g_calls("cuMemcpyHtoD_v2") + g_calls("cuMemcpyDtoH_v2") +
                        g_calls("cuMemcpyDtoDAsync_v2") + g_calls("cuMemcpy2DAsync_v2") +
                        g_calls("cuMemcpyHtoDAsync_v2");
    std::printf("%-24s %5d %8ld %5ld %6ld %6ld %10.2f\n", op.name, op.taps, g_traffic.launches,
                g_calls("cuMemsetD8Async"), g_calls("cuMemAlloc_v2"), copies,
                op.minimum > 0 ? g_traffic.bytes / op.minimum : 0.0);
  }

  const device_handle_t dev = ensure_device(0);
  std::printf("\n%-26s %10s %11s\n", "kernel", "gen (us)", "nvrtc (ms)");
  for (const Kernel& k : kernels()) {
    const double gen = bench::seconds_per_call([&] { (void)k.make(); });
    const double compile = bench::seconds_once(
        [&] { cuda_dl::compile_kernel_image(*nv, k.k.source, "bench_conv", 8, 6); });
    // Into this process's disk cache for the warm start below.
    get_function(
        k.k.key + "_bench", dev, [&] { return k.k.source; }, k.k.launch.entry.c_str());
    std::printf("%-26s %10.2f %11.1f\n", k.what, gen * 1e6, compile * 1e3);
  }
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    execl(argv[0], argv[0], "--warm", dir, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  std::printf(
      "\nbytes/min: global bytes of the buffers every launch reads and writes (the transforms'\n"
      "included) over inputs read once and output written once. warm: a second process finds\n"
      "each kernel in the disk cache (goal <= 1 ms, no compile). Goals: conv_direct one launch\n"
      "per 65535 rows; lfilter <= 1.6 and one pack launch per filter.\n");
  standin->install(nullptr);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
