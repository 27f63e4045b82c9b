// The half-length real FFT route: its plans against the worked figures (split, batches,
// threads, shared bytes, grids, keys, launch groups) and the refusal when no split fits; every
// text it plans compiles with the real NVRTC (behind the stand-in NVRTC) for compute_75 and
// sm_86 (a seeded sample of the path classes each run, the seed printed); and its launches as
// the stand-in driver receives them through an executor that records and runs nothing: rows
// beyond 65535 run in chunks from their own rows, each kernel reads what the one before wrote,
// and the scratch goes back to the pool.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cuda/nvrtc_api.h"
#include "cuda/nvrtc_compile.h"
#include "cuda_like/ops/fft/half_length_fft.h"
#include "cuda_like/ops/fft/rfft_driver.h"
#include "cuda_like/tune.h"
#include "module_executor.h"
#include "nvrtc_check.h"
#include "pool_fixture.h"

namespace wispen {
namespace {

struct WantStep {
  const char* entry;
  std::uint32_t grid_x, block, shared;
  int table_n, group;
  const char* key_prefix;
};

struct HalfLengthPlanCase {
  int n;
  bool dbl, inverse;
  int storage, max_shared;
  std::vector<WantStep> steps;
};

std::vector<HalfLengthStep> plan(const HalfLengthPlanCase& c) {
  return c.dbl ? plan_half_length<double>(c.n, c.inverse, c.storage, c.max_shared)
               : plan_half_length<float>(c.n, c.inverse, c.storage, c.max_shared);
}

// 32768 double at 232448 bytes: 16384 = 128 x 128, f = g = 16, 256 and 512 threads, 34816 and
// 69632 bytes, 128/32 + 1 = 5 second-pass blocks. 16632: 8316 = 84 x 99 (odd), so the fallback:
// four-step batches 4 and 1, h/256 + 1 = 33 split blocks. 16384 inverse: the pack over 8192
// values, then 8192 = 64 x 128 with batches 16 and 16. Half storage changes the key's last digit.
const std::vector<HalfLengthPlanCase>& plan_cases() {
  static const std::vector<HalfLengthPlanCase> cases = {
      {32768,
       true,
       false,
       2,
       232448,
       {{"wispen_fft", 8, 256, 34816, 16384, 0, "cfs1v2_16384_128_128_16_256_2_0_2"},
        {"wispen_rfft2", 5, 512, 69632, 32768, 0, "cfr2_16384_128_128_16_512_2_2"}}},
      {16632,
       true,
       false,
       2,
       101376,
       {{"wispen_fft", 21, 128, 6736, 8316, 0, "cfs1v2_8316_84_99_4_128_2_0_2"},
        {"wispen_fft", 99, 128, 1440, 8316, 0, "cfs2v2_8316_84_99_1_128_2_0_2"},
        {"wispen_rsplit", 33, 256, 0, 16632, 1, "crsplit_16632_2_2"}}},
      {16384,
       true,
       true,
       2,
       101376,
       {{"wispen_rpack", 32, 256, 0, 16384, 0, "crpack_16384_2_2"},
        {"wispen_fft", 4, 256, 34816, 8192, 1, "cfs1v2_8192_64_128_16_256_2_1_2"},
        {"wispen_fft", 8, 128, 17408, 8192, 1, "cfs2v2_8192_64_128_16_128_2_1_2"}}},
      {32768,
       false,
       true,
       0,
       101376,
       {{"wispen_rpack", 64, 256, 0, 32768, 0, "crpack_32768_1_0"},
        {"wispen_fft", 8, 128, 17408, 16384, 1, "cfs1v2_16384_128_128_16_128_1_1_1"},
        {"wispen_fft", 8, 128, 17408, 16384, 1, "cfs2v2_16384_128_128_16_128_1_1_0"}}},
  };
  return cases;
}

TEST(HalfLengthRoute, PlansFollowTheSplitBatchAndThreadRules) {
  for (const HalfLengthPlanCase& c : plan_cases()) {
    SCOPED_TRACE("n = " + std::to_string(c.n) + (c.inverse ? " inverse" : " forward"));
    const std::vector<HalfLengthStep> steps = plan(c);
    ASSERT_EQ(steps.size(), c.steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const HalfLengthStep& s = steps[i];
      const WantStep& w = c.steps[i];
      EXPECT_EQ(s.entry, w.entry) << i;
      EXPECT_EQ(s.grid_x, w.grid_x) << i;
      EXPECT_EQ(s.block, w.block) << i;
      EXPECT_EQ(s.shared, w.shared) << i;
      EXPECT_EQ(s.table_n, w.table_n) << i;
      EXPECT_EQ(s.group, w.group) << i;
      EXPECT_EQ(s.key.rfind(w.key_prefix, 0), 0u) << i << ": " << s.key;
      // The launch the plan states is the generated kernel's own contract, and a generator key
      // is the plan's key.
      const codegen::GeneratedKernel k = s.generate();
      EXPECT_EQ(k.launch.entry, s.entry) << i;
      EXPECT_EQ(k.launch.block, s.block) << i;
      EXPECT_EQ(k.launch.row_alignment, s.row_alignment) << i;
      if (k.launch.blocks_per_row != 0) {
        EXPECT_EQ(k.launch.blocks_per_row, s.grid_x) << i;
        EXPECT_EQ(k.launch.shared_bytes, s.shared) << i;
      }
      if (!k.key.empty()) {
        EXPECT_EQ(k.key, s.key) << i;
      }
    }
  }
  // No split of h fits: refused, whichever direction.
  for (const bool inverse : {false, true}) {
    try {
      plan_half_length<double>(16384, inverse, 2, 64);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "fft: n exceeds the device shared-memory limit");
    }
  }
}

TEST(HalfLengthRoute, EveryPlannedTextCompilesForBothArchitectures) {
#if defined(WISPEN_ADDRESS_SANITIZER)
  GTEST_SKIP() << "compiles are checked in the plain build";
#endif
  const cuda_dl::NvrtcApi* nv = cuda_dl::nvrtc_api();
  if (nv == nullptr) GTEST_SKIP() << "no NVRTC";
  // Path classes: (lengths, double, inverse, storage, opt-in shared bytes).
  struct Class {
    std::vector<int> ns;
    bool dbl, inverse;
    int storage, max_shared;
  };
  const Class classes[] = {
      {{16384, 32768, 20000}, true, false, 2, 101376},  // two kernels, double
      {{16632, 16650}, true, false, 2, 101376},         // fallback (odd V)
      {{16384, 16640}, true, true, 2, 101376},          // inverse, double
      {{32768, 65536}, false, false, 1, 101376},        // two kernels, float4 first pass
      {{32768, 20000}, false, false, 0, 101376},        // half storage
      {{32768, 4096}, false, true, 0, 16000},           // inverse, half storage
  };
  const unsigned seed = test::text_test_seed("half-length texts");
  std::mt19937 rng(seed);
  // Three classes a run, each with one of its lengths.
  std::vector<std::size_t> order = {0, 1, 2, 3, 4, 5};
  std::shuffle(order.begin(), order.end(), rng);
  for (std::size_t k = 0; k < 3; ++k) {
    const Class& c = classes[order[k]];
    const int n = c.ns[rng() % c.ns.size()];
    const std::vector<HalfLengthStep> steps =
        c.dbl ? plan_half_length<double>(n, c.inverse, c.storage, c.max_shared)
              : plan_half_length<float>(n, c.inverse, c.storage, c.max_shared);
    for (const HalfLengthStep& s : steps) {
      const std::string what =
          s.key + " (n " + std::to_string(n) + ", seed " + std::to_string(seed) + ")";
      const std::string source = s.generate().source;
      const test::ArchProblems problems = test::compile_for_both_architectures(*nv, source);
      EXPECT_EQ(problems.compute_75, "") << what << " compute_75";
      EXPECT_EQ(problems.sm_86, "") << what << " sm_86";
    }
  }
}

struct HalfLengthLaunch {
  std::string kernel;
  unsigned grid_x = 0, grid_y = 0, block = 0, shared = 0;
  devptr_t a = 0, b = 0;
  int nrows = 0;
};

// Modules loaded here stay in the process's kernel caches after a test ends, so the records
// they write live as long as the process.
std::vector<HalfLengthLaunch>& half_length_launches() {
  static std::vector<HalfLengthLaunch> all;
  return all;
}

class HalfLengthRecordingModule final : public cuda_standin::LoadedModule {
 public:
  std::vector<std::string> kernel_names() const override {
    return {"wispen_fft", "wispen_rfft2", "wispen_rpack", "wispen_rsplit"};
  }
  std::vector<std::size_t> parameter_sizes(std::string_view) const override { return {8, 8, 8, 4}; }
  cuda_dl::result_t launch(const cuda_standin::KernelLaunch& l) override {
    HalfLengthLaunch s;
    s.kernel = std::string(l.kernel);
    s.grid_x = l.grid.x;
    s.grid_y = l.grid.y;
    s.block = l.block.x;
    s.shared = l.shared_bytes;
    s.a = *static_cast<const devptr_t*>(l.args[0]);
    s.b = *static_cast<const devptr_t*>(l.args[1]);
    s.nrows = *static_cast<const int*>(l.args[3]);
    half_length_launches().push_back(s);
    return 0;
  }
};

class HalfLengthRecordingExecutor final : public cuda_standin::ModuleExecutor {
 public:
  std::unique_ptr<cuda_standin::LoadedModule> load(const void*, int, cuda_dl::result_t*) override {
    return std::make_unique<HalfLengthRecordingModule>();
  }
};

class HalfLengthLaunches : public test::DriverTest {
 protected:
  // The addresses the calls name: nothing runs, so nothing need be there.
  static constexpr devptr_t kX = 0x100000;
  static constexpr devptr_t kOut = 0x200000;

  void SetUp() override {
    test::DriverTest::SetUp();
    install_ = reinterpret_cast<void (*)(void*)>(
        dlsym(test::standin().library, "cuda_standin_install_executor"));
    ASSERT_NE(install_, nullptr);
    half_length_launches().clear();
    install_(new HalfLengthRecordingExecutor());
    test::standin().set_attribute(0, test::kOptInShared, 2000);
    // Launch-cache entries planned at the old limit (a native n = 512 kernel) become unreachable.
    clear_shape_hints();
  }
  void TearDown() override {
    test::standin().set_attribute(0, test::kOptInShared, before_);
    if (install_ != nullptr) install_(nullptr);
    test::DriverTest::TearDown();
  }

  void (*install_)(void*) = nullptr;
  int before_ = max_shared_per_block(ensure_device(0));
};

// Float n = 512 at 2000 bytes of opt-in shared memory: the shared-memory real route needs 2048
// bytes and hands over; 256 = 16 x 16 takes the two-kernel path forward.
TEST_F(HalfLengthLaunches, RowsBeyondTheGridLimitRunInChunksThroughTheScratch) {
  const std::int64_t rows = 70000;
  const std::int64_t chunk = 65535;
  const std::size_t live = live_device_blocks();
  rfft_enqueue_f32(kX, kOut, static_cast<std::uint64_t>(rows), 512, false, false, 0, nullptr,
                   nullptr);
  rfft_enqueue_f32(kOut, kX, static_cast<std::uint64_t>(rows), 512, true, false, 0, nullptr,
                   nullptr);
  const std::vector<HalfLengthLaunch>& seen = half_length_launches();
  // Forward: (pass, rfft2) per chunk; inverse: the pack over both chunks, then the passes.
  const std::vector<std::string> order = {
      "wispen_fft",   "wispen_rfft2", "wispen_fft", "wispen_rfft2", "wispen_rpack",
      "wispen_rpack", "wispen_fft",   "wispen_fft", "wispen_fft",   "wispen_fft"};
  ASSERT_EQ(seen.size(), order.size());
  const std::size_t real_row = 256 * 8, bin_row = 257 * 8, z_row = 256 * 8;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].kernel, order[i]);
    const bool second_chunk = i == 2 || i == 3 || i == 5 || i == 8 || i == 9;
    const std::int64_t first = second_chunk ? chunk : 0;
    EXPECT_EQ(static_cast<std::int64_t>(seen[i].nrows), second_chunk ? rows - chunk : chunk);
    EXPECT_EQ(static_cast<std::int64_t>(seen[i].grid_y), seen[i].nrows);
    const std::size_t off = static_cast<std::size_t>(first);
    if (i == 0 || i == 2) {
      EXPECT_EQ(seen[i].a, kX + off * real_row);
    }
    if (i == 1 || i == 3) {
      EXPECT_EQ(seen[i].b, kOut + off * bin_row);
    }
    if (i == 4 || i == 5) {
      EXPECT_EQ(seen[i].a, kOut + off * bin_row);
    }
    if (i == 7 || i == 9) {
      EXPECT_EQ(seen[i].b, kX + off * real_row);
    }
  }
  // Each kernel reads the scratch rows the one before wrote for the same chunk.
  for (const auto& [from, to] :
       std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}, {2, 3}, {6, 7}, {8, 9}}) {
    EXPECT_EQ(seen[to].a, seen[from].b) << from << " -> " << to;
  }
  EXPECT_EQ(seen[6].a, seen[4].b);
  EXPECT_EQ(seen[8].a, seen[5].b);
  EXPECT_EQ(seen[2].b - seen[0].b, static_cast<devptr_t>(chunk) * z_row);
  EXPECT_EQ(seen[0].block, 128u);
  EXPECT_EQ(seen[1].grid_x, 16u / 8u + 1u);  // g = 4
  // The scratch went back to the pool: a second call allocates nothing new.
  const std::size_t after = live_device_blocks();
  EXPECT_GE(after, live);
  rfft_enqueue_f32(kX, kOut, static_cast<std::uint64_t>(rows), 512, false, false, 0, nullptr,
                   nullptr);
  EXPECT_EQ(live_device_blocks(), after);
}

}  // namespace
}  // namespace wispen
