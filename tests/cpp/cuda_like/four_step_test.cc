// The four-step route of the complex FFT: its plan (split, sub-transforms per block, threads,
// shared bytes, keys) against worked figures, the refusal when no split fits, the generated
// passes against the plan and against each other (a key names one text), every text compiling
// with the real NVRTC (behind the stand-in NVRTC) for compute_75 and sm_86, the launches as the
// stand-in driver receives them through an executor that records and runs nothing, and the
// mixed storages (half on one side, full on the other) run on the CPU executor against the
// engine.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cuda/nvrtc_api.h"
#include "cuda/nvrtc_compile.h"
#include "cuda_like/ops/fft/fft_c2c_driver.h"
#include "cuda_like/ops/fft/four_step_fft.h"
#include "cuda_like/tables.h"
#include "engine/fft/batch.h"
#include "module_executor.h"
#include "nvrtc_check.h"
#include "pool_fixture.h"

namespace wispen {
namespace {

using test::kDefaultOptIn;  // the opt-in shared memory of an 8.6 device
using test::kOptInShared;

struct Figures {
  bool dbl;
  int n, shared_limit, in, out;
  bool inverse;
  int n1, n2, f, e, threads_a, threads_b;
  std::uint32_t shared_a, shared_b;
  const char* key_a;
  const char* key_b;
};

FourStepPlan four_step_plan(bool dbl, int n, bool inverse, int in, int out, int limit) {
  return dbl ? plan_four_step<double>(n, inverse, in, out, limit)
             : plan_four_step<float>(n, inverse, in, out, limit);
}

TEST(FourStepPlan, WorkedFigures) {
  const Figures table[] = {
      // 16384 double with 232448 bytes: need(128) = 2176, need(16 * 128) = 34816 <= 116224.
      {true, 16384, 232448, 2, 2, false, 128, 128, 16, 16, 256, 256, 34816, 34816,
       "cfs1v2_16384_2_22_f_16x256_128", "cfs2v2_16384_2_22_f_16x256_128"},
      // 65536 double on an 8.6 device: 16 sub-transforms of 256 need 69632 > 50688 bytes.
      {true, 65536, kDefaultOptIn, 2, 2, true, 256, 256, 8, 8, 256, 256, 34816, 34816,
       "cfs1v2_65536_2_22_i_8x256_256", "cfs2v2_65536_2_22_i_8x256_256"},
      // Float 32768 = 128 x 256: threads 16 * 256 / 16 and 16 * 128 / 16.
      {false, 32768, kDefaultOptIn, 1, 1, false, 128, 256, 16, 16, 256, 128, 34816, 17408,
       "cfs1v2_32768_1_11_f_16x256_128", "cfs2v2_32768_1_11_f_16x128_128"},
      // Half input, full output: the storage digits 01 and 02 in both keys.
      {false, 32768, kDefaultOptIn, 0, 5, false, 128, 256, 16, 16, 256, 128, 34816, 17408,
       "cfs1v2_32768_1_01_f_16x256_128", "cfs2v2_32768_1_01_f_16x128_128"},
      {true, 4096, 49152, 0, 7, true, 64, 64, 16, 16, 128, 128, 17408, 17408,
       "cfs1v2_4096_2_02_i_16x128_64", "cfs2v2_4096_2_02_i_16x128_64"},
      // 7000 = 70 x 100: 2 of 70 and 4 of 100 divide; threads clamped up to 128.
      {true, 7000, kDefaultOptIn, 2, 2, false, 70, 100, 2, 4, 128, 128, 3408, 4768,
       "cfs1v2_7000_2_22_f_2x128_70", "cfs2v2_7000_2_22_f_4x128_70"},
      // 2^20 double: N1 = 1024, only 2 sub-transforms of 1024 fit half of the 8.6 figure.
      {true, 1 << 20, kDefaultOptIn, 2, 2, false, 1024, 1024, 2, 2, 256, 256, 34816, 34816,
       "cfs1v2_1048576_2_22_f_2x256_1024", "cfs2v2_1048576_2_22_f_2x256_1024"},
      // The chunk test's tiny limit: 16 = 4 x 4, four sub-transforms a block, threads 128.
      {false, 16, 200, 1, 1, false, 4, 4, 4, 4, 128, 128, 136, 136, "cfs1v2_16_1_11_f_4x128_4",
       "cfs2v2_16_1_11_f_4x128_4"},
      // Odd factors: 225 = 15 x 15 with one sub-transform a block.
      {false, 225, 2048, 1, 0, true, 15, 15, 1, 1, 128, 128, 128, 128, "cfs1v2_225_1_10_i_1x128_15",
       "cfs2v2_225_1_10_i_1x128_15"},
  };
  for (const Figures& w : table) {
    SCOPED_TRACE(w.key_a);
    const FourStepPlan p = four_step_plan(w.dbl, w.n, w.inverse, w.in, w.out, w.shared_limit);
    EXPECT_EQ(p.n1, w.n1);
    EXPECT_EQ(p.n2, w.n2);
    EXPECT_EQ(p.f, w.f);
    EXPECT_EQ(p.e, w.e);
    EXPECT_EQ(p.threads_a, w.threads_a);
    EXPECT_EQ(p.threads_b, w.threads_b);
    EXPECT_EQ(p.shared_a, w.shared_a);
    EXPECT_EQ(p.shared_b, w.shared_b);
    EXPECT_EQ(p.key_a, w.key_a);
    EXPECT_EQ(p.key_b, w.key_b);
  }
}

TEST(FourStepPlan, RefusesWhatNoSplitFits) {
  struct Case {
    bool dbl;
    int n, limit;
  };
  const Case cases[] = {
      {true, 65537, kDefaultOptIn},  // prime
      {false, 1021, kDefaultOptIn},  // prime
      {true, 1, kDefaultOptIn},      // below 4
      {false, 3, kDefaultOptIn},     // below 4
      // 4096 x 16384 is the most balanced split; 16384 does not fit.
      {true, 1 << 26, kDefaultOptIn},
      {false, 4096, 100},  // 64 x 64 needs 544 bytes a block
      {true, 4096, 0},     // a failed limit query
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    try {
      four_step_plan(c.dbl, c.n, false, 1, 1, c.limit);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "fft: n exceeds the device shared-memory limit");
    }
  }
}

// A grid of plans over lengths, precisions, limits, storage codes and directions.
std::vector<std::pair<bool, FourStepPlan>> plan_grid() {
  std::vector<std::pair<bool, FourStepPlan>> grid;
  for (const bool dbl : {true, false}) {
    for (const int n : {4096, 7000, 12000, 16384, 32768, 65536}) {
      for (const int limit : {49152, kDefaultOptIn}) {
        for (const int in : {0, 1}) {
          for (const int out : {0, 1}) {
            for (const bool inverse : {false, true}) {
              grid.emplace_back(dbl, four_step_plan(dbl, n, inverse, in, out, limit));
            }
          }
        }
      }
    }
  }
  return grid;
}

codegen::GeneratedKernel pass_of(bool dbl, const FourStepPlan& p, int pass) {
  return dbl ? four_step_pass_kernel<double>(p, pass) : four_step_pass_kernel<float>(p, pass);
}

TEST(FourStepKernels, FollowThePlanAndAKeyNamesOneText) {
  std::map<std::string, std::string> text_of;
  for (const auto& [dbl, p] : plan_grid()) {
    for (const int pass : {0, 1}) {
      const codegen::GeneratedKernel k = pass_of(dbl, p, pass);
      const std::string& key = pass == 0 ? p.key_a : p.key_b;
      SCOPED_TRACE(key);
      EXPECT_EQ(k.launch.entry, "wispen_fft");
      EXPECT_EQ(k.launch.block, static_cast<unsigned>(pass == 0 ? p.threads_a : p.threads_b));
      EXPECT_EQ(k.launch.shared_bytes, pass == 0 ? p.shared_a : p.shared_b);
      EXPECT_EQ(k.launch.blocks_per_row,
                static_cast<std::uint32_t>(pass == 0 ? p.n1 / p.f : p.n2 / p.e));
      EXPECT_EQ(k.launch.params, (std::vector<std::string>{"x", "out", "tw", "nrows"}));
      const auto [it, fresh] = text_of.emplace(key, k.source);
      if (!fresh) {
        EXPECT_EQ(it->second, k.source);
      }
    }
  }
  EXPECT_GT(text_of.size(), 100u);
}

using FourStepTexts = test::DriverTest;

TEST_F(FourStepTexts, EveryPassCompilesForBothArchitectures) {
  const cuda_dl::NvrtcApi* nv = cuda_dl::nvrtc_api();
  if (nv == nullptr) GTEST_SKIP() << "no NVRTC";
  const unsigned seed = test::text_test_seed("four-step texts");
  std::mt19937 rng(seed);
  // Every class in every run: double and float, powers of two and other lengths, full and half
  // storage on either side, both directions; the length and limit drawn within the class. The
  // sanitizer build compiles one class.
  struct Class {
    bool dbl;
    std::vector<int> ns;
    int in, out;
  };
  const std::vector<Class> classes = {
      {true, {16384, 65536, 1 << 20}, 2, 2}, {true, {7000, 10000, 4096}, 0, 2},
      {false, {32768, 1 << 18}, 1, 1},       {false, {12000, 16384}, 1, 0},
      {false, {32768, 65536}, 0, 0},         {false, {225, 1000}, 1, 1},
  };
#if defined(WISPEN_ADDRESS_SANITIZER)
  const std::size_t count = 1;
#else
  const std::size_t count = classes.size();
#endif
  for (std::size_t i = 0; i < count; ++i) {
    const Class& c = classes[i];
    const int n = c.ns[rng() % c.ns.size()];
    const bool inverse = rng() % 2 == 1;
    const int limit = n < 4096 ? 2048 : (rng() % 2 == 1 ? 49152 : kDefaultOptIn);
    const FourStepPlan p = four_step_plan(c.dbl, n, inverse, c.in, c.out, limit);
    for (const int pass : {0, 1}) {
      const std::string source = pass_of(c.dbl, p, pass).source;
      const std::string what = (pass == 0 ? p.key_a : p.key_b) + " seed " + std::to_string(seed);
      const test::ArchProblems problems = test::compile_for_both_architectures(*nv, source);
      EXPECT_EQ(problems.compute_75, "") << what << " compute_75";
      EXPECT_EQ(problems.sm_86, "") << what << " sm_86";
    }
  }
}

TEST_F(FourStepTexts, TheComplexDriverHandsOverRowsThatFitNoBlock) {
  // On the 8.6 device (101376 bytes): the shared-memory route holds a row of 6336 doubles
  // exactly; 6400 and float 16384 go to four-step; with half storage there is no hand-over.
  const device_handle_t dev = ensure_device(0);
  const ShapeHint automatic{};
  EXPECT_FALSE(plan_fft_c2c<double>(6336, false, false, false, automatic, dev).four_step);
  EXPECT_TRUE(plan_fft_c2c<double>(6400, true, false, false, automatic, dev).four_step);
  EXPECT_TRUE(plan_fft_c2c<float>(16384, false, false, false, automatic, dev).four_step);
  EXPECT_FALSE(plan_fft_c2c<float>(8192, false, false, false, automatic, dev).four_step);
  try {
    plan_fft_c2c<float>(16384, false, true, false, automatic, dev);
    ADD_FAILURE() << "half storage 16384 accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "fft: n exceeds the device shared-memory limit");
  }
}

// Device rows of 32-bit words (floats or half pairs) in and out.
devptr_t to_device(const void* data, std::size_t bytes) {
  devptr_t p = 0;
  EXPECT_EQ(cuda_dl::api().MemAlloc(&p, bytes), 0);
  EXPECT_EQ(cuda_dl::api().MemcpyHtoD(p, data, bytes), 0);
  return p;
}

float from_half(std::uint16_t h) {
  return _cvtsh_ss(h);
}

using FourStepRuns = test::DriverTest;

TEST_F(FourStepRuns, MixedStoragesMatchTheEngine) {
  // Float 4096 = 64 x 64 on the 8.6 device, 3 rows: half input to full output forward (the
  // half-length real route's first use), full input to half output inverse (its second).
  constexpr int n = 4096;
  constexpr int rows = 3;
  std::mt19937 rng(29);
  std::normal_distribution<float> normal(0.0f, 0.25f);
  std::vector<float> values(2 * n * rows);
  for (float& v : values) v = normal(rng);
  const std::vector<std::uint16_t> halves = to_half_vector(values);
  struct Case {
    bool inverse;
    int in, out;
    double tolerance;  // relative to the largest reference magnitude
  };
  for (const Case c : {Case{false, 0, 1, 2e-5}, Case{true, 1, 0, 5e-3}}) {
    SCOPED_TRACE(c.inverse ? "inverse, full to half" : "forward, half to full");
    // The values the kernels read, widened to double, and their transform by the engine.
    std::vector<std::complex<double>> exact(n * rows), ref(n * rows);
    for (std::size_t i = 0; i < exact.size(); ++i) {
      exact[i] = c.in == 0
                     ? std::complex<double>(from_half(halves[2 * i]), from_half(halves[2 * i + 1]))
                     : std::complex<double>(values[2 * i], values[2 * i + 1]);
    }
    fft_batch_f64(exact.data(), ref.data(), rows, n, c.inverse);
    const std::size_t in_bytes = std::size_t{n} * rows * (c.in == 0 ? 4 : 8);
    const std::size_t out_bytes = std::size_t{n} * rows * (c.out == 0 ? 4 : 8);
    const devptr_t x = to_device(c.in == 0 ? static_cast<const void*>(halves.data())
                                           : static_cast<const void*>(values.data()),
                                 in_bytes);
    devptr_t y = 0;
    ASSERT_EQ(cuda_dl::api().MemAlloc(&y, out_bytes), 0);
    four_step_fft_f32(x, y, rows, n, c.inverse, 0, nullptr, c.in, c.out);
    ASSERT_EQ(cuda_dl::api().CtxSynchronize(), 0);
    std::vector<std::uint32_t> words(out_bytes / 4);
    ASSERT_EQ(cuda_dl::api().MemcpyDtoH(words.data(), y, out_bytes), 0);
    EXPECT_EQ(cuda_dl::api().MemFree(x), 0);
    EXPECT_EQ(cuda_dl::api().MemFree(y), 0);
    double scale = 0, worst = 0;
    for (std::size_t i = 0; i < ref.size(); ++i) {
      std::complex<double> got;
      if (c.out == 0) {
        got = {from_half(static_cast<std::uint16_t>(words[i] & 0xffff)),
               from_half(static_cast<std::uint16_t>(words[i] >> 16))};
      } else {
        float re, im;
        std::memcpy(&re, &words[2 * i], 4);
        std::memcpy(&im, &words[2 * i + 1], 4);
        got = {re, im};
      }
      scale = std::max(scale, std::abs(ref[i]));
      worst = std::max(worst, std::abs(got - ref[i]));
    }
    EXPECT_LE(worst, c.tolerance * scale) << "worst " << worst << " of " << scale;
  }
}

struct FourStepLaunch {
  unsigned grid_x = 0, grid_y = 0, block = 0, shared = 0;
  devptr_t x = 0, out = 0, tw = 0;
  int nrows = 0;
  void* stream = nullptr;
};

// Modules loaded here stay in the process's kernel caches after a test ends, so the records
// they write live as long as the process.
std::vector<FourStepLaunch>& four_step_launches() {
  static std::vector<FourStepLaunch> all;
  return all;
}

class FourStepRecordingModule final : public cuda_standin::LoadedModule {
 public:
  std::vector<std::string> kernel_names() const override { return {"wispen_fft"}; }
  std::vector<std::size_t> parameter_sizes(std::string_view) const override { return {8, 8, 8, 4}; }
  cuda_dl::result_t launch(const cuda_standin::KernelLaunch& l) override {
    FourStepLaunch s;
    s.grid_x = l.grid.x;
    s.grid_y = l.grid.y;
    s.block = l.block.x;
    s.shared = l.shared_bytes;
    s.x = *static_cast<const devptr_t*>(l.args[0]);
    s.out = *static_cast<const devptr_t*>(l.args[1]);
    s.tw = *static_cast<const devptr_t*>(l.args[2]);
    s.nrows = *static_cast<const int*>(l.args[3]);
    s.stream = l.stream;
    four_step_launches().push_back(s);
    return 0;
  }
};

class FourStepRecordingExecutor final : public cuda_standin::ModuleExecutor {
 public:
  std::unique_ptr<cuda_standin::LoadedModule> load(const void*, int, cuda_dl::result_t*) override {
    return std::make_unique<FourStepRecordingModule>();
  }
};

class FourStepLaunches : public test::DriverTest {
 protected:
  // The addresses the calls name: nothing runs, so nothing need be there.
  static constexpr devptr_t kX = 0x100000;
  static constexpr devptr_t kOut = 0x40000000;

  void SetUp() override {
    test::DriverTest::SetUp();
    install_ = reinterpret_cast<void (*)(void*)>(
        dlsym(test::standin().library, "cuda_standin_install_executor"));
    ASSERT_NE(install_, nullptr);
    four_step_launches().clear();
    install_(new FourStepRecordingExecutor());
  }
  void TearDown() override {
    test::standin().set_attribute(0, kOptInShared, kDefaultOptIn);
    if (install_ != nullptr) install_(nullptr);
    test::DriverTest::TearDown();
  }

  void (*install_)(void*) = nullptr;
};

TEST_F(FourStepLaunches, RowsRunInChunksOf65535WithBothPassesEach) {
  // 16 floats per row under a 200-byte limit: 4 x 4, four sub-transforms a block. Half input
  // rows are 64 bytes apart, full output and scratch rows 128.
  test::standin().set_attribute(0, kOptInShared, 200);
  const std::int64_t rows = 70000;
  const std::uint64_t c = 65535;
  struct Call {
    devptr_t out;
    int in_storage;
    // Launch order as (pass, chunk): chunk by chunk, or every first pass before the second
    // ones where a chunk's output would land on later chunks' input (in place, wider rows).
    int order[4][2];
  };
  const Call table[] = {
      {kOut, 0, {{0, 0}, {1, 0}, {0, 1}, {1, 1}}},
      {kX, 1, {{0, 0}, {1, 0}, {0, 1}, {1, 1}}},
      {kX, 0, {{0, 0}, {0, 1}, {1, 0}, {1, 1}}},
      {kX + 64, 0, {{0, 0}, {0, 1}, {1, 0}, {1, 1}}},
  };
  devptr_t z = 0;
  for (const Call& call : table) {
    SCOPED_TRACE(call.out - kX);
    four_step_launches().clear();
    test::standin().clear_log();
    four_step_fft_f32(kX, call.out, rows, 16, false, 0, nullptr, call.in_storage, 1);
    ASSERT_EQ(four_step_launches().size(), 4u);
    // The scratch is the first pass's output; after the first call it is the pooled block
    // again, taken without an allocation.
    if (z == 0) {
      z = four_step_launches()[0].out;
      EXPECT_NE(z, 0u);
    } else {
      EXPECT_EQ(calls("cuMemAlloc_v2"), 0);
    }
    const std::uint64_t in_row = call.in_storage == 0 ? 64 : 128;
    for (std::size_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      const int pass = call.order[i][0];
      const std::uint64_t first_row = call.order[i][1] == 0 ? 0 : c;
      const int count = call.order[i][1] == 0 ? 65535 : 4465;
      const FourStepLaunch& s = four_step_launches()[i];
      EXPECT_EQ(s.x, pass == 0 ? kX + first_row * in_row : z + first_row * 128);
      EXPECT_EQ(s.out, pass == 0 ? z + first_row * 128 : call.out + first_row * 128);
      EXPECT_EQ(s.nrows, count);
      EXPECT_EQ(s.grid_x, 1u);  // N1 / f and N2 / e
      EXPECT_EQ(s.grid_y, static_cast<unsigned>(count));
      EXPECT_EQ(s.block, 128u);
      EXPECT_EQ(s.shared, 136u);
      EXPECT_EQ(s.tw, four_step_launches()[0].tw);
      EXPECT_EQ(s.stream, nullptr);
    }
  }
  // An empty batch enqueues nothing and takes no scratch.
  four_step_launches().clear();
  test::standin().clear_log();
  four_step_fft_f32(kX, kX, 0, 16, false, 0, nullptr, 0, 1);
  EXPECT_TRUE(four_step_launches().empty());
  EXPECT_EQ(calls("cuMemAlloc_v2"), 0);
  EXPECT_EQ(calls("cuModuleLoadData"), 0);
}

TEST_F(FourStepLaunches, RefusalsLaunchNothingAndTakeNoScratch) {
  test::standin().set_attribute(0, kOptInShared, 200);
  const std::size_t live = live_device_blocks();
  EXPECT_THROW(four_step_fft_f64(kX, kX, 3, 4099, false, 0, nullptr, 1, 1), std::invalid_argument);
  EXPECT_THROW(four_step_fft_f32(kX, kX, -1, 16, false, 0, nullptr, 1, 1), std::invalid_argument);
  // rows * n * 8 past 64 bits: refused before any allocation.
  EXPECT_THROW(four_step_fft_f32(kX, kX, std::int64_t{1} << 62, 16, false, 0, nullptr, 1, 1),
               std::overflow_error);
  EXPECT_TRUE(four_step_launches().empty());
  EXPECT_EQ(live_device_blocks(), live);
  EXPECT_EQ(calls("cuMemAlloc_v2"), 0);
}

}  // namespace
}  // namespace wispen
