// Every kernel text the complex and real FFT drivers plan compiles with the real NVRTC (behind
// the stand-in NVRTC) for compute_75 and sm_86: one length per route class in every run, the
// length inside its class, the precision, storage and direction drawn from a seeded generator
// (the seed is printed so a failure reproduces), and the route the plan took checked by its
// kernel-key prefix. The sm_86 texts also compile, and run, in the Python tests of _nvrun.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cuda/nvrtc_api.h"
#include "cuda/nvrtc_compile.h"
#include "cuda_like/ops/fft/fft_c2c_driver.h"
#include "cuda_like/ops/fft/rfft_driver.h"
#include "nvrtc_check.h"
#include "pool_fixture.h"

namespace wispen {
namespace {

using FftDriverTexts = test::DriverTest;

struct RouteClass {
  bool real;            // real (rfft/irfft) driver, else complex
  std::vector<int> ns;  // lengths of the class
  bool dbl;             // double instance
  int storage;          // 0 any, 1 full only, 2 half only (float instance)
  int direction;        // 0 any, 1 forward only, 2 inverse only
  bool pair;            // paired-half allowed
  std::int32_t core;    // hint core
  std::string prefix;   // the key prefix the plan must produce
};

const std::vector<RouteClass>& classes() {
  static const std::vector<RouteClass> table = {
      {false, {64, 121, 169, 256}, true, 1, 0, false, 0, "ceptfft_"},
      {false, {64, 121, 256}, false, 0, 0, false, 0, "ceptfft_"},
      {false, {343, 1331}, true, 1, 0, false, 0, "cept3_"},
      {false, {512, 1024, 2048, 4096}, false, 2, 1, true, 0, "cpair16_"},
      {false, {2048, 4096}, true, 1, 0, false, 0, "cregfft_"},
      {false, {512, 4096, 8192}, false, 0, 0, false, 0, "cregfft_"},
      {false, {96, 625, 1000}, false, 1, 0, false, 0, "cregfft_"},
      {false, {384}, true, 1, 0, false, 0, "cregfft_"},
      {false, {16, 128, 1024}, true, 1, 0, false, 0, "cfft_"},
      {false, {17, 51, 100, 720, 3125}, true, 1, 0, false, 0, "cfft_"},
      {false, {17, 100, 1000, 2000}, false, 0, 0, false, 1, "cfft_"},
      {true, {32, 64, 1024}, true, 1, 0, false, 0, "crfftregs_"},
      {true, {100, 200, 1000}, true, 1, 0, false, 0, "crfftregs_"},
      {true, {64, 96, 1024}, false, 0, 1, false, 0, "crfftregs_"},
      {true, {64, 96, 1024}, false, 0, 2, false, 0, "cirfft_"},
      {true, {15, 21, 45}, true, 1, 0, false, 0, "crfftregs_"},
      {true, {20, 100, 1024}, true, 1, 0, false, 1, "crfft_"},
  };
  return table;
}

FftKernelPlan fft_route_plan(const RouteClass& c, int n, bool inverse, bool half,
                             device_handle_t dev) {
  ShapeHint hint{};
  hint.core = c.core;
  if (c.real) {
    return c.dbl ? plan_rfft<double>(n, inverse, half, hint, dev)
                 : plan_rfft<float>(n, inverse, half, hint, dev);
  }
  return c.dbl ? plan_fft_c2c<double>(n, inverse, half, c.pair, hint, dev)
               : plan_fft_c2c<float>(n, inverse, half, c.pair, hint, dev);
}

// The key prefix the class's plan must have: real inverse kernels are named "ci..."
std::string prefix_of(const RouteClass& c, bool inverse) {
  if (c.real && inverse && c.prefix.rfind("cr", 0) == 0) return "ci" + c.prefix.substr(1);
  return c.prefix;
}

TEST_F(FftDriverTexts, EveryLengthOfAClassTakesItsRoute) {
  const device_handle_t dev = ensure_device(0);
  for (const RouteClass& c : classes()) {
    for (const int n : c.ns) {
      for (const bool inverse : {false, true}) {
        if ((c.direction == 1 && inverse) || (c.direction == 2 && !inverse)) continue;
        for (const bool half : {false, true}) {
          if ((half && (c.dbl || c.storage == 1)) || (!half && c.storage == 2)) continue;
          const FftKernelPlan plan = fft_route_plan(c, n, inverse, half, dev);
          EXPECT_EQ(plan.kernel.key.rfind(prefix_of(c, inverse), 0), 0u)
              << c.prefix << " n=" << n << (half ? " half" : "") << (inverse ? " inverse" : "")
              << ": " << plan.kernel.key;
        }
      }
    }
  }
}

TEST_F(FftDriverTexts, EveryPlannedTextCompilesForBothArchitectures) {
  const cuda_dl::NvrtcApi* nv = cuda_dl::nvrtc_api();
  if (nv == nullptr) GTEST_SKIP() << "no NVRTC";
  const unsigned seed = test::text_test_seed("fft driver texts");
  std::mt19937 rng(seed);
  const device_handle_t dev = ensure_device(0);
  std::set<std::string> compiled;
  for (const RouteClass& c : classes()) {
    const int n = c.ns[rng() % c.ns.size()];
    const bool half = !c.dbl && (c.storage == 2 || (c.storage == 0 && rng() % 2 == 1));
    bool inverse = rng() % 2 == 1;
    if (c.direction == 1) inverse = false;
    if (c.direction == 2) inverse = true;
    const FftKernelPlan plan = fft_route_plan(c, n, inverse, half, dev);
    const std::string prefix = prefix_of(c, inverse);
    const std::string what = c.prefix + " n=" + std::to_string(n) + (half ? " half" : "") +
                             (inverse ? " inverse" : " forward") + " seed " + std::to_string(seed);
    EXPECT_EQ(plan.kernel.key.rfind(prefix, 0), 0u) << what << ": " << plan.kernel.key;
    if (!compiled.insert(plan.kernel.source).second) continue;
    // The two architectures compile at once, one program each.
    const test::ArchProblems problems =
        test::compile_for_both_architectures(*nv, plan.kernel.source);
    EXPECT_EQ(problems.compute_75, "") << what << " compute_75";
    EXPECT_EQ(problems.sm_86, "") << what << " sm_86";
  }
}

}  // namespace
}  // namespace wispen
