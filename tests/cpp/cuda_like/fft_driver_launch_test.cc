// The FFT drivers' launches as the stand-in driver receives them, through an executor that
// records and runs nothing: a batch beyond a 32-bit row count runs in chunks that each start at
// their own rows, an empty batch launches nothing, and a call with an explicit hint neither
// reads nor writes the launch cache.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cuda_like/ops/fft/fft_c2c_driver.h"
#include "cuda_like/ops/fft/rfft_driver.h"
#include "module_executor.h"
#include "pool_fixture.h"

namespace wispen {
namespace {

struct FftLaunch {
  std::string kernel;
  unsigned grid = 0, block = 0, shared = 0;
  devptr_t x = 0, out = 0;
  int nrows = 0;
};

// Modules loaded here stay in the process's kernel caches after a test ends, so the records
// they write live as long as the process.
std::vector<FftLaunch>& fft_launches() {
  static std::vector<FftLaunch> all;
  return all;
}

class FftRecordingModule final : public cuda_standin::LoadedModule {
 public:
  explicit FftRecordingModule(std::vector<FftLaunch>& seen) : seen_(seen) {}
  std::vector<std::string> kernel_names() const override {
    return {"wispen_fft", "wispen_rfft", "wispen_irfft", "wispen_rfft_tiny"};
  }
  std::vector<std::size_t> parameter_sizes(std::string_view kernel) const override {
    if (kernel == "wispen_rfft_tiny") return {8, 8, 4};
    return {8, 8, 8, 4};
  }
  cuda_dl::result_t launch(const cuda_standin::KernelLaunch& l) override {
    FftLaunch s;
    s.kernel = std::string(l.kernel);
    s.grid = l.grid.x;
    s.block = l.block.x;
    s.shared = l.shared_bytes;
    s.x = *static_cast<const devptr_t*>(l.args[0]);
    s.out = *static_cast<const devptr_t*>(l.args[1]);
    s.nrows = *static_cast<const int*>(l.args[s.kernel == "wispen_rfft_tiny" ? 2 : 3]);
    seen_.push_back(s);
    return 0;
  }

 private:
  std::vector<FftLaunch>& seen_;
};

class FftRecordingExecutor final : public cuda_standin::ModuleExecutor {
 public:
  explicit FftRecordingExecutor(std::vector<FftLaunch>& seen) : seen_(seen) {}
  std::unique_ptr<cuda_standin::LoadedModule> load(const void*, int, cuda_dl::result_t*) override {
    return std::make_unique<FftRecordingModule>(seen_);
  }

 private:
  std::vector<FftLaunch>& seen_;
};

class FftDriverLaunches : public test::DriverTest {
 protected:
  // The addresses the calls name: nothing runs, so nothing need be there.
  static constexpr devptr_t kX = 0x100000;
  static constexpr devptr_t kOut = 0x200000;

  void SetUp() override {
    test::DriverTest::SetUp();
    install_ = reinterpret_cast<void (*)(void*)>(
        dlsym(test::standin().library, "cuda_standin_install_executor"));
    ASSERT_NE(install_, nullptr);
    fft_launches().clear();
    install_(new FftRecordingExecutor(fft_launches()));
  }
  void TearDown() override {
    if (install_ != nullptr) install_(nullptr);
    test::DriverTest::TearDown();
  }

  std::vector<FftLaunch>& seen_ = fft_launches();
  void (*install_)(void*) = nullptr;
};

TEST_F(FftDriverLaunches, RowsBeyondA32BitCountRunInChunksFromTheirOwnRows) {
  // Float, n = 3000 (shared memory, one row per block), and the tiny real kernel.
  const std::uint64_t rows = (std::uint64_t{1} << 31) + 5;
  fft_c2c_enqueue_f32(kX, kOut, rows, 3000, false, false, 0, nullptr, nullptr, false);
  rfft_enqueue_f64(kX, kOut, rows, 3, true, false, 0, nullptr, nullptr);
  ASSERT_EQ(seen_.size(), 4u);
  const std::uint64_t tiny_chunk = (INT_MAX / 256) * 256;
  struct Want {
    const char* kernel;
    std::uint64_t first_row, count, in_row, out_row;
  };
  const Want want[] = {
      {"wispen_fft", 0, INT_MAX, 3000 * 8, 3000 * 8},
      {"wispen_fft", INT_MAX, rows - INT_MAX, 3000 * 8, 3000 * 8},
      {"wispen_rfft_tiny", 0, tiny_chunk, 2 * 16, 3 * 8},
      {"wispen_rfft_tiny", tiny_chunk, rows - tiny_chunk, 2 * 16, 3 * 8},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen_[i].kernel, want[i].kernel);
    EXPECT_EQ(static_cast<std::uint64_t>(seen_[i].nrows), want[i].count);
    EXPECT_EQ(seen_[i].x, kX + want[i].first_row * want[i].in_row);
    EXPECT_EQ(seen_[i].out, kOut + want[i].first_row * want[i].out_row);
  }
}

TEST_F(FftDriverLaunches, EmptyBatchesLaunchNothingAndShortRowsAreRefused) {
  fft_c2c_enqueue_f64(kX, kOut, 0, 64, false, false, 0, nullptr, nullptr, false);
  rfft_enqueue_f32(kX, kOut, 0, 64, true, false, 0, nullptr, nullptr);
  EXPECT_TRUE(seen_.empty());
  EXPECT_THROW(fft_c2c_enqueue_f32(kX, kOut, 1, 0, false, false, 0, nullptr, nullptr, false),
               std::invalid_argument);
  EXPECT_THROW(rfft_enqueue_f64(kX, kOut, 1, -4, true, false, 0, nullptr, nullptr),
               std::invalid_argument);
}

TEST_F(FftDriverLaunches, AnExplicitHintNeitherReadsNorWritesTheLaunchCache) {
  fft_c2c_enqueue_f32(kX, kOut, 3, 1200, true, false, 0, nullptr, nullptr, false);
  ShapeHint hint{};
  hint.tpf = 50;
  fft_c2c_enqueue_f32(kX, kOut, 3, 1200, true, false, 0, nullptr, &hint, false);
  fft_c2c_enqueue_f32(kX, kOut, 3, 1200, true, false, 0, nullptr, &hint, false);
  test::standin().clear_log();
  fft_c2c_enqueue_f32(kX, kOut, 3, 1200, true, false, 0, nullptr, nullptr, false);
  ASSERT_EQ(seen_.size(), 4u);
  EXPECT_EQ(seen_[0].block, 150u);  // min(max(1200 / 8, 16), 256) threads, one row per block
  EXPECT_EQ(seen_[1].block, 50u);
  EXPECT_EQ(seen_[2].block, 50u);
  EXPECT_EQ(seen_[3].block, 150u);
  EXPECT_EQ(seen_[3].shared, seen_[0].shared);
  // The last call was a cache hit: no selection, lookup or load.
  EXPECT_EQ(calls("cuModuleLoadData"), 0);
  EXPECT_EQ(calls("cuCtxSetCurrent"), 0);
  EXPECT_EQ(calls("cuLaunchKernel"), 1);
}

}  // namespace
}  // namespace wispen
