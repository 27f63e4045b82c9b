// The GPU Bluestein routes below the drivers: the host chirp and filter spectrum against their
// definitions (a long-double DFT), the device tables (once per length, direction, precision and
// device, under names carrying the device, nothing kept after a failed upload), the route and
// kernel keys each shape takes (fallbacks when a fused block does not fit the shared memory or
// 1024 threads), every kernel text the routes request compiling with the real NVRTC for
// compute_75 and sm_86, and the multi-kernel route's steps of 65535 rows on a recording
// executor that runs nothing.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cuda/nvrtc_api.h"
#include "cuda/nvrtc_compile.h"
#include "cuda_like/ops/fft/bluestein_fft.h"
#include "cuda_like/ops/fft/bluestein_tables.h"
#include "cuda_like/tables.h"
#include "module_executor.h"
#include "nvrtc_check.h"
#include "pool_fixture.h"

namespace wispen {
namespace {

using BluesteinTablesTest = test::DriverTest;

// exp(i s pi (k^2 mod 2n) / n) in long double.
std::complex<long double> chirp_ref(long long k, int n, bool inverse) {
  const long double pi = 3.141592653589793238462643383279503L;
  const long double phi =
      (inverse ? 1.0L : -1.0L) * pi * static_cast<long double>((k * k) % (2LL * n)) / n;
  return {std::cos(phi), std::sin(phi)};
}

template <typename Real>
void expect_tables_match_definitions(int n, int M, bool inverse, double tol) {
  const std::vector<std::complex<Real>> c = bluestein_chirp_host<Real>(n, inverse);
  const std::vector<std::complex<Real>> f = bluestein_spectrum_host<Real>(n, M, inverse);
  ASSERT_EQ(c.size(), static_cast<std::size_t>(n));
  ASSERT_EQ(f.size(), static_cast<std::size_t>(M));
  for (int k = 0; k < n; ++k) {
    const std::complex<long double> want = chirp_ref(k, n, inverse);
    EXPECT_LE(std::abs(std::complex<long double>(c[k]) - want), tol) << "chirp " << k;
  }
  // The filter spectrum as an O(M^2) DFT of h: h[0] = conj c[0], h[j] = h[M - j] = conj c[j].
  std::vector<std::complex<long double>> h(static_cast<std::size_t>(M));
  for (int j = 0; j < n; ++j) {
    h[j] = std::conj(chirp_ref(j, n, inverse));
    if (j > 0) h[M - j] = h[j];
  }
  long double worst = 0, scale = 0;
  for (int k = 0; k < M; ++k) {
    std::complex<long double> sum = 0;
    for (int j = 0; j < M; ++j) {
      const long double a = -2.0L * 3.141592653589793238462643383279503L *
                            static_cast<long double>((static_cast<long long>(j) * k) % M) / M;
      sum += h[j] * std::complex<long double>(std::cos(a), std::sin(a));
    }
    worst = std::max(worst, std::abs(std::complex<long double>(f[k]) - sum));
    scale = std::max(scale, std::abs(sum));
  }
  EXPECT_LE(worst, tol * scale) << "spectrum n=" << n << " M=" << M;
}

TEST_F(BluesteinTablesTest, HostTablesMatchTheirDefinitions) {
  for (const bool inverse : {false, true}) {
    expect_tables_match_definitions<double>(41, 84, inverse, 1e-13);
    expect_tables_match_definitions<double>(5, 12, inverse, 1e-14);
    expect_tables_match_definitions<float>(41, 84, inverse, 2e-6);
  }
}

TEST_F(BluesteinTablesTest, UploadedOncePerDirectionPrecisionAndDeviceUnderNamesWithTheDevice) {
  ensure_device(0);
  const BluesteinTables f = bluestein_tables_f64(43, 88, false);
  EXPECT_EQ(calls("cuMemcpyHtoD_v2"), 2);
  const BluesteinTables again = bluestein_tables_f64(43, 88, false);
  EXPECT_EQ(calls("cuMemcpyHtoD_v2"), 2);
  EXPECT_EQ(again.chirp, f.chirp);
  EXPECT_EQ(again.spectrum, f.spectrum);
  const BluesteinTables i = bluestein_tables_f64(43, 88, true);
  const BluesteinTables s = bluestein_tables_f32(43, 88, false);
  EXPECT_EQ(calls("cuMemcpyHtoD_v2"), 6);
  EXPECT_EQ(
      (std::set<devptr_t>{f.chirp, f.spectrum, i.chirp, i.spectrum, s.chirp, s.spectrum}).size(),
      6u);
  std::vector<std::complex<double>> back(43);
  ASSERT_EQ(memcpyDtoH(back.data(), i.chirp, back.size() * sizeof(back[0])), 0);
  EXPECT_EQ(back, bluestein_chirp_host<double>(43, true));
  // The names carry length, direction, component size and device: a request under the same
  // name finds the route's table (the first upload is kept).
  const double junk[2] = {0, 0};
  EXPECT_EQ(named_device_table("blueb_43_1_8_0", junk, sizeof(junk)), i.chirp);
  EXPECT_EQ(named_device_table("bluef_43_88_0_4_0", junk, sizeof(junk)), s.spectrum);
  ensure_device(1);
  const BluesteinTables on1 = bluestein_tables_f64(43, 88, false);
  EXPECT_NE(on1.chirp, f.chirp);
  EXPECT_EQ(named_device_table("blueb_43_0_8_1", junk, sizeof(junk)), on1.chirp);
  ensure_device(0);
}

TEST_F(BluesteinTablesTest, AFailedUploadKeepsNoTable) {
  ensure_device(0);
  test::standin().fail("cuMemcpyHtoD_v2", 1, 1, 1);  // the spectrum's copy
  EXPECT_THROW(bluestein_tables_f64(47, 96, false), std::runtime_error);
  test::standin().clear_failures();
  test::standin().clear_log();
  const BluesteinTables t = bluestein_tables_f64(47, 96, false);
  EXPECT_EQ(calls("cuMemcpyHtoD_v2"), 1);  // only the spectrum: the chirp was stored before
  std::vector<std::complex<double>> back(96);
  ASSERT_EQ(memcpyDtoH(back.data(), t.spectrum, back.size() * sizeof(back[0])), 0);
  EXPECT_EQ(back, bluestein_spectrum_host<double>(47, 96, false));
}

// One shape's route: instance, length, mode, storage, fused asked for, the device's shared
// limit, and the keys of the kernels it launches.
struct BluesteinRouteCase {
  bool dbl;
  int n;
  bool inverse;
  int mode;
  bool half;
  bool fused;
  int limit;
  BluesteinRoute route;
  std::vector<std::string> keys;
};

BluesteinRoutePlan bluestein_route_plan(const BluesteinRouteCase& c, device_handle_t dev) {
  return c.dbl ? plan_bluestein<double>(c.n, c.inverse, c.mode, c.half, c.fused, dev)
               : plan_bluestein<float>(c.n, c.inverse, c.mode, c.half, c.fused, dev);
}

class BluesteinRoutes : public test::DriverTest {
 protected:
  void SetUp() override {
    test::DriverTest::SetUp();
    limit_ = max_shared_per_block(ensure_device(0));
  }
  void TearDown() override {
    test::standin().set_attribute(0, test::kOptInShared, limit_);
    test::DriverTest::TearDown();
  }
  int limit_ = 0;
};

TEST_F(BluesteinRoutes, EachShapeTakesItsRouteAndKeys) {
  using R = BluesteinRoute;
  const std::vector<BluesteinRouteCase> cases = {
      // n = 1009: M = 2048, 36880 shared bytes, 128 threads.
      {true, 1009, false, 0, false, true, 101376, R::kFusedComplex, {"cblue_1009_2048_2_f_128x1"}},
      {true, 1009, true, 0, false, true, 36880, R::kFusedComplex, {"cblue_1009_2048_2_i_128x1"}},
      {true,
       1009,
       false,
       0,
       false,
       true,
       36879,
       R::kMultiKernel,
       {"cgbpre_1009_2048_2_2_0_f", "cgbmul_2048_2", "cgbpost_1009_2048_2_2_0_f"}},
      {false, 1009, false, 0, false, true, 101376, R::kFusedComplex, {"cblue_1009_2048_1_f_128x1"}},
      {false,
       1009,
       true,
       0,
       true,
       true,
       101376,
       R::kMultiKernel,
       {"cgbpre_1009_2048_1_0_0_i", "cgbmul_2048_1", "cgbpost_1009_2048_1_0_0_i"}},
      // Float n = 8209: M = 16464 would need 1029 threads per row; it fits the shared memory
      // of a 160 KiB device but goes to the multi-kernel route.
      {false,
       8209,
       false,
       0,
       false,
       true,
       163840,
       R::kMultiKernel,
       {"cgbpre_8209_16464_1_1_0_f", "cgbmul_16464_1", "cgbpost_8209_16464_1_1_0_f"}},
      {false, 1009, false, 1, false, true, 101376, R::kFusedReal, {"crblue_1009_2048_1_f_128_2"}},
      {false, 5, true, 2, false, true, 101376, R::kFusedReal, {"crblue_5_12_1_i_16_2"}},
      {false, 509, false, 1, false, true, 101376, R::kFusedReal, {"crblue_509_1024_1_f_32_2"}},
      {false,
       1009,
       true,
       2,
       false,
       true,
       8000,
       R::kMultiKernel,
       {"cgbpre_1009_2048_1_1_2_i", "cgbmul_2048_1", "cgbpost_1009_2048_1_1_2_i"}},
      // Real double has no fused route.
      {true,
       5,
       false,
       1,
       false,
       true,
       101376,
       R::kMultiKernel,
       {"cgbpre_5_12_2_2_1_f", "cgbmul_12_2", "cgbpost_5_12_2_2_1_f"}},
      {false,
       5,
       true,
       2,
       true,
       true,
       101376,
       R::kMultiKernel,
       {"cgbpre_5_12_1_0_2_i", "cgbmul_12_1", "cgbpost_5_12_1_0_2_i"}},
  };
  const device_handle_t dev = ensure_device(0);
  for (const BluesteinRouteCase& c : cases) {
    test::standin().set_attribute(0, test::kOptInShared, c.limit);
    const BluesteinRoutePlan p = bluestein_route_plan(c, dev);
    const std::string what = std::string(c.dbl ? "double" : "float") + " n=" + std::to_string(c.n) +
                             " mode " + std::to_string(c.mode) + " limit " +
                             std::to_string(c.limit);
    EXPECT_EQ(p.route, c.route) << what;
    std::vector<std::string> keys;
    for (const BluesteinKernel& k : bluestein_kernels(p)) keys.push_back(k.key);
    EXPECT_EQ(keys, c.keys) << what;
  }
}

TEST_F(BluesteinRoutes, EveryRequestedTextCompilesForBothArchitectures) {
  const cuda_dl::NvrtcApi* nv = cuda_dl::nvrtc_api();
  if (nv == nullptr) GTEST_SKIP() << "no NVRTC";
  const unsigned seed = test::text_test_seed("bluestein texts");
  std::mt19937 rng(seed);
  const device_handle_t dev = ensure_device(0);
  // Every route and mode in every run; the length, instance, storage and direction sampled.
  struct Shape {
    std::vector<int> ns;
    int mode;
    bool fused;
    bool float_only;
  };
  const std::vector<Shape> shapes = {
      {{41, 257, 1009}, 0, true, false}, {{41, 257, 1009}, 1, true, true},
      {{41, 257, 1009}, 2, true, true},  {{41, 106, 177}, 0, false, false},
      {{41, 106, 177}, 1, false, false}, {{41, 106, 177}, 2, false, false},
  };
  std::set<std::string> compiled;
  for (const Shape& s : shapes) {
    const int n = s.ns[rng() % s.ns.size()];
    const bool dbl = !s.float_only && rng() % 2 == 1;
    const bool half = !s.fused && !dbl && rng() % 2 == 1;
    const bool inverse = s.mode == 2 || (s.mode == 0 && rng() % 2 == 1);
    const BluesteinRoutePlan p =
        dbl ? plan_bluestein<double>(n, inverse, s.mode, half, s.fused, dev)
            : plan_bluestein<float>(n, inverse, s.mode, half, s.fused, dev);
    EXPECT_EQ(p.route == BluesteinRoute::kMultiKernel, !s.fused) << n;
    for (const BluesteinKernel& k : bluestein_kernels(p)) {
      const std::string source = k.source();
      if (!compiled.insert(source).second) continue;
      const std::string what = k.key + " seed " + std::to_string(seed);
      EXPECT_NE(source.find(k.name), std::string::npos) << what;
#if defined(WISPEN_ADDRESS_SANITIZER)
      continue;  // the sanitizer build checks the generation; NVRTC runs in the release build
#endif
      const test::ArchProblems problems = test::compile_for_both_architectures(*nv, source);
      EXPECT_EQ(problems.compute_75, "") << what << " compute_75";
      EXPECT_EQ(problems.sm_86, "") << what << " sm_86";
    }
  }
}

// The recording executor: every launch is noted (kernel, grids, block, the first two pointer
// arguments) and nothing runs.
struct BluesteinLaunch {
  std::string kernel;
  unsigned gx = 0, gy = 0, block = 0;
  devptr_t a0 = 0, a1 = 0;
};

std::vector<BluesteinLaunch>& seen_launches() {
  static std::vector<BluesteinLaunch> all;  // modules loaded here outlive the test
  return all;
}

class BluesteinRecordingModule final : public cuda_standin::LoadedModule {
 public:
  std::vector<std::string> kernel_names() const override {
    return {"wispen_fft", "wispen_bgpre", "wispen_bgmul", "wispen_bgpost"};
  }
  cuda_dl::result_t launch(const cuda_standin::KernelLaunch& l) override {
    seen_launches().push_back({std::string(l.kernel), l.grid.x, l.grid.y, l.block.x,
                               *static_cast<const devptr_t*>(l.args[0]),
                               *static_cast<const devptr_t*>(l.args[1])});
    return 0;
  }
};

class BluesteinRecordingExecutor final : public cuda_standin::ModuleExecutor {
 public:
  std::unique_ptr<cuda_standin::LoadedModule> load(const void*, int, cuda_dl::result_t*) override {
    return std::make_unique<BluesteinRecordingModule>();
  }
};

TEST_F(BluesteinTablesTest, MultiKernelRowsRunInStepsOf65535WithOneScratchBlock) {
  auto install = reinterpret_cast<void (*)(void*)>(
      dlsym(test::standin().library, "cuda_standin_install_executor"));
  ASSERT_NE(install, nullptr);
  install(new BluesteinRecordingExecutor());
  seen_launches().clear();
  // Real double n = 41 (M = 84): rows of 41 reals in, 21 complex bins out.
  constexpr devptr_t kX = 0x100000, kOut = 0x200000;
  const std::uint64_t rows = 65535 + 2;
  bluestein_fft_f64(kX, kOut, rows, 41, false, 1, 0, nullptr, 1);
  test::standin().clear_log();
  seen_launches().clear();
  bluestein_fft_f64(kX, kOut, rows, 41, false, 1, 0, nullptr, 1);
  install(nullptr);
  EXPECT_EQ(calls("cuMemAlloc_v2"), 0);  // the scratch block came back to the pool
  ASSERT_EQ(seen_launches().size(), 10u);
  const std::vector<std::string> names = {"wispen_bgpre", "wispen_fft", "wispen_bgmul",
                                          "wispen_fft", "wispen_bgpost"};
  for (std::size_t i = 0; i < 10; ++i) {
    const BluesteinLaunch& s = seen_launches()[i];
    const bool first = i < 5;
    SCOPED_TRACE(i);
    EXPECT_EQ(s.kernel, names[i % 5]);
    if (s.kernel == "wispen_fft") continue;
    EXPECT_EQ(s.gy, first ? 65535u : 2u);
    EXPECT_EQ(s.block, 256u);
    EXPECT_EQ(s.gx, 1u);  // ceil(84 / 256) and ceil(21 / 256)
  }
  const devptr_t z = seen_launches()[0].a1;
  EXPECT_EQ(seen_launches()[0].a0, kX);
  EXPECT_EQ(seen_launches()[5].a0, kX + 65535 * 41 * 8);
  EXPECT_EQ(seen_launches()[4].a1, kOut);
  EXPECT_EQ(seen_launches()[9].a1, kOut + 65535 * 21 * 16);
  EXPECT_EQ(seen_launches()[5].a1, z);  // both steps use the one scratch block
  EXPECT_EQ(seen_launches()[1].a0, z);  // the length-M transforms run in place on it
  EXPECT_EQ(seen_launches()[1].a1, z);
}

}  // namespace
}  // namespace wispen
