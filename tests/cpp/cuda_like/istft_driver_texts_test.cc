// Every kernel text the inverse STFT drivers request compiles with the real NVRTC (behind the
// stand-in NVRTC) for compute_75 and sm_86: the fused pair (istft_frames, one frame or a frame
// pair per block, and istft_normalize) and the FFT routes' wispen_zgather / wispen_zpack,
// wispen_wscale and raw-frame istft_normalize, generated from the driver's own plan. Every
// route class runs in every run; the length, hop, storage, window, accumulation mode and block
// size inside a class are drawn from a seeded generator (the seed is printed so a failure
// reproduces). The kernels also run on the CPU executor in the Python tests of _nvrun.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "codegen/kernels/framed/istft_frames_kernel.h"
#include "codegen/kernels/framed/istft_normalize_kernel.h"
#include "codegen/kernels/framed/wscale_kernel.h"
#include "codegen/kernels/framed/zgather_kernel.h"
#include "codegen/kernels/framed/zpack_kernel.h"
#include "cuda/nvrtc_api.h"
#include "cuda/nvrtc_compile.h"
#include "cuda_like/ops/istft/istft_driver.h"
#include "cuda_like/ops/istft/istft_fft_routes.h"
#include "kernel_dialect.h"
#include "nvrtc_check.h"

namespace wispen {
namespace {

#if defined(WISPEN_ADDRESS_SANITIZER)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif

struct IstftTextClass {
  bool fused;           // the fused pair, else an FFT route
  std::vector<int> ns;  // frame lengths of the class
};

// Fused: even lengths (one frame per block), odd ones (frame pairs, 51 with a Rader stage);
// FFT routes: even (pack) and odd (gather, 8191 a Bluestein length).
const std::vector<IstftTextClass> kClasses = {
    {true, {16, 64, 512, 2048, 4096}},
    {true, {15, 21, 51, 255}},
    {false, {128, 8192, 32768}},
    {false, {3, 47, 8191}},
};

std::vector<std::string> texts_of(const IstftTextClass& c, int n, int hop, int prec, int window,
                                  bool det, int tpf) {
  WindowArg arg;
  if (window < 3) arg.kind = static_cast<WindowKind>(window);  // hann, hamming, blackman
  const bool half = prec == 0;
  FramePlan plan = prec == 2 ? make_istft_plan<double>(n, hop, 4, false, arg, det)
                             : make_istft_plan<float>(n, hop, 4, half, arg, det);
  const codegen::Backend& d = kernel_dialect();
  if (c.fused) {
    plan.istft_tpf = tpf;
    const codegen::GeneratedKernel frames = n % 2 != 0
                                                ? codegen::gen_istft_frames_pair_kernel(plan, d)
                                                : codegen::gen_istft_frames_kernel(plan, d);
    return {frames.source, codegen::gen_istft_normalize_kernel(plan, d).source};
  }
  const int s = half ? 0 : static_cast<int>(plan.prec);
  FramePlan raw = plan;
  raw.deterministic = true;
  const codegen::GeneratedKernel first =
      n % 2 != 0 ? codegen::gen_zgather_kernel(n, kIstftRouteBlock, plan.prec, d, s)
                 : codegen::gen_zpack_kernel(n, kIstftRouteBlock, plan.prec, d, s);
  return {first.source, codegen::gen_wscale_kernel(n, kIstftRouteBlock, plan.prec, d).source,
          codegen::gen_istft_normalize_kernel(raw, d).source};
}

TEST(IstftDriverTexts, EveryRequestedTextCompilesForBothArchitectures) {
  const cuda_dl::NvrtcApi* nv = cuda_dl::nvrtc_api();
  if (nv == nullptr) GTEST_SKIP() << "no NVRTC";
  const unsigned seed = test::text_test_seed("istft driver texts");
  std::mt19937 rng(seed);
  std::set<std::string> compiled;
  for (const IstftTextClass& c : kClasses) {
    // Every precision of the class, each with its own draw (one in the sanitizer build).
    for (const int prec : {2, 1, 0}) {
      if (kSanitizerBuild && prec != 1) continue;
      const int n = c.ns[rng() % c.ns.size()];
      const int hop = 1 + static_cast<int>(rng() % static_cast<unsigned>(n));
      const int window = static_cast<int>(rng() % 4);  // hann, hamming, blackman, an array
      const bool det = rng() % 2 == 1;
      const int tpf = (rng() % 3 == 0) ? 1024 : 0;  // a hinted block, or the automatic one
      const std::string what = std::string(c.fused ? "fused" : "route") +
                               " n=" + std::to_string(n) + " hop=" + std::to_string(hop) +
                               " prec=" + std::to_string(prec) +
                               " window=" + std::to_string(window) + (det ? " deterministic" : "") +
                               " seed " + std::to_string(seed);
      for (const std::string& text : texts_of(c, n, hop, prec, window, det, tpf)) {
        if (!compiled.insert(text).second) continue;
        const test::ArchProblems problems = test::compile_for_both_architectures(*nv, text);
        EXPECT_EQ(problems.compute_75, "") << what << " compute_75";
        EXPECT_EQ(problems.sm_86, "") << what << " sm_86";
      }
    }
  }
}

TEST(IstftDriverTexts, FusedKeysNameEveryTextInput) {
  EXPECT_EQ(istft_fused_key(1024, 256, 2, 2, 0, false, 256, 0),
            "raw_istft_1024_256_2_2_0_0_256_8_1_0_d0");
  EXPECT_EQ(istft_fused_key(15, 4, 1, 0, 3, true, 32, 1), "raw_istft_15_4_1_0_3_1_32_8_1_0_d1");
  // The float plan computes the three cosine windows, the double plan always reads the table.
  WindowArg hamming;
  hamming.kind = WindowKind::kHamming;
  EXPECT_EQ(make_istft_plan<float>(16, 4, 3, true, hamming, true).window_mode, 2);
  EXPECT_EQ(make_istft_plan<float>(16, 4, 3, true, hamming, true).in_prec, Precision::kHalf);
  EXPECT_EQ(make_istft_plan<double>(16, 4, 3, false, hamming, false).window_mode, 0);
  WindowArg bartlett;
  bartlett.kind = WindowKind::kBartlett;
  EXPECT_EQ(make_istft_plan<float>(16, 4, 3, false, bartlett, false).window_mode, 0);
}

}  // namespace
}  // namespace wispen
