// What the shared GPU layer uses of the HIP backend (gpu_backend.h), on the stand-in HIP runtime:
// the device and pinned pools (reuse, trims, the out-of-memory retry and the refusal texts), the
// upload helper, the device figures, kernel lookup through get_function, and kernels compiled by
// the real hipRTC behind the wrapper running on the CPU executor with their launches logged.
#include "gpu_backend.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "hip_standin_control.h"
#include "rocm/error_of.h"
#include "rocm/standin.h"

namespace wispen {
namespace {

std::size_t live_device_blocks() {
  return test::control<std::size_t (*)()>(test::kHipStandinPath,
                                          "hip_standin_live_device_blocks")();
}

// Copies the launch log in order, oldest first. A record that cannot be read fails the test but
// does not stop the loop.
std::vector<HipStandinLaunch> launches() {
  auto count = test::control<std::size_t (*)()>(test::kHipStandinPath, "hip_standin_launch_count");
  auto get = test::control<int (*)(std::size_t, HipStandinLaunch*)>(test::kHipStandinPath,
                                                                    "hip_standin_launch");
  std::vector<HipStandinLaunch> out(count());
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(get(i, &out[i]), 0);
  return out;
}

// Starts each test with a selected device and no cached blocks, without which an acquire could be
// served by an earlier test's block and the allocation counts would be off.
class HipBackendLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_device(0);
    device_trim();
    pinned_trim();
  }
  // Runs even when an assertion ends the test early, so a pending refusal cannot reach the next
  // test. A count of 0 clears it.
  void TearDown() override {
    test::hip_fail("hipMalloc", 0, 0);
    test::hip_fail("hipHostMalloc", 0, 0);
  }
};

TEST_F(HipBackendLayer, DeviceBlocksAreReusedPerStreamAndFreedByATrim) {
  // Both baselines follow the trims in SetUp, so what is still live here is not held idle by the
  // pool.
  const long mallocs = test::hip_calls("hipMalloc");
  const std::size_t live = live_device_blocks();
  const devptr_t a = device_acquire(1000, nullptr);
  device_release(a, nullptr);
  EXPECT_EQ(device_acquire(900, nullptr), a);  // no more than twice the size asked for
  const auto other_stream = reinterpret_cast<stream_t>(0x40);
  const devptr_t b = device_acquire(900, other_stream);  // another stream's bucket
  EXPECT_NE(b, a);
  const devptr_t c = device_acquire(100, nullptr);  // a 256-byte block at least, not a
  EXPECT_NE(c, a);
  // Three allocations for four acquires: the 1000-byte block, the one for the other stream and the
  // small one. The 900-byte request on the first stream took the released block.
  EXPECT_EQ(test::hip_calls("hipMalloc") - mallocs, 3);
  device_release(a, nullptr);
  device_release(b, other_stream);
  device_release(c, nullptr);
  // Releasing only hands blocks back to the pool, so all three stay allocated until the trim,
  // which frees them for both streams.
  EXPECT_EQ(live_device_blocks(), live + 3);
  device_trim();
  EXPECT_EQ(live_device_blocks(), live);
}

// One refusal is absorbed by the retry, and two in a row reach the caller as an exception naming
// the allocator. The device and pinned pools follow the same rule.
TEST_F(HipBackendLayer, OutOfMemoryTrimsAndRetriesOnceThenReportsTheAllocator) {
  struct Case {
    const char* symbol;
    const char* free_symbol;
    int failures;  // consecutive refusals with out of memory
    // A plain function pointer, so the steps in the table cannot capture anything.
    void (*step)();
    const char* outcome;
  };
  const Case cases[] = {
      {"hipMalloc", "hipFree", 1, [] { device_release(device_acquire(5000, nullptr), nullptr); },
       "ok"},
      {"hipMalloc", "hipFree", 2, [] { device_acquire(5000, nullptr); },
       "src/rocm/device_pool:69: r [hipMalloc] failed: hipErrorOutOfMemory"},
      {"hipHostMalloc", "hipHostFree", 1, [] { pinned_release(pinned_acquire(5000)); }, "ok"},
      {"hipHostMalloc", "hipHostFree", 2, [] { pinned_acquire(5000); },
       "src/rocm/pinned_pool:57: r [hipHostMalloc] failed: hipErrorOutOfMemory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.symbol) + " x" + std::to_string(c.failures));
    // Only a small cached block, which the retry's trim frees.
    device_trim();
    pinned_trim();
    // The 64-byte request leaves a block too small for the 5000 bytes of the step, so the step
    // must go to the allocator, yet the trim has one block to free.
    device_release(device_acquire(64, nullptr), nullptr);
    pinned_release(pinned_acquire(64));
    // Counted only after the pools are prepared, so the trims and the two small blocks above do
    // not enter the differences.
    const long calls = test::hip_calls(c.symbol);
    const long frees = test::hip_calls(c.free_symbol);
    test::hip_fail(c.symbol, hip_dl::hipErrorOutOfMemory, c.failures);
    EXPECT_EQ(test::error_of(c.step), c.outcome);
    // Two calls in every case: with one refusal the second succeeds, and with two it fails as well
    // and no third is made.
    EXPECT_EQ(test::hip_calls(c.symbol) - calls, 2);       // the refused call and one retry
    // The release inside a successful step keeps its block cached and adds no free.
    EXPECT_EQ(test::hip_calls(c.free_symbol) - frees, 1);  // the trim before the retry
    test::hip_fail(c.symbol, 0, 0);
  }
}

TEST_F(HipBackendLayer, UploadCopiesThroughAPinnedBlockAndDeviceFiguresComeFromTheRuntime) {
  const std::vector<double> values = {1.5, -2.0, 3.25, 1e300};
  // The upload counts elements while the copy back counts bytes, hence the sizeof only in the
  // latter.
  DeviceBuffer up = upload_to_device_8(values.data(), values.size());
  std::vector<double> back(values.size());
  ASSERT_EQ(memcpyDtoH(back.data(), up.p, back.size() * sizeof(double)), 0);
  EXPECT_EQ(back, values);

  int mp = 0, l2 = 0;
  ASSERT_EQ(deviceMultiprocessorCount(&mp, 0), 0);
  ASSERT_EQ(deviceL2CacheBytes(&l2, 0), 0);
  EXPECT_EQ(mp, 40);
  EXPECT_EQ(l2, 4 << 20);
  // A changed attribute must show in the next query, so the figure is not cached. It is put back
  // below for later tests.
  test::hip_set_attribute(0, hip_dl::HIP_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT, 120);
  ASSERT_EQ(deviceMultiprocessorCount(&mp, 0), 0);
  EXPECT_EQ(mp, 120);
  test::hip_set_attribute(0, hip_dl::HIP_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT, 40);
  EXPECT_EQ(current_device_ordinal(), 0);
}

TEST_F(HipBackendLayer, CompiledKernelsRunOnTheExecutorAndAreLoggedAsLaunched) {
  if (!test::real_hiprtc_present()) GTEST_SKIP() << "no real hipRTC (libamdhip64.so.5)";
  const std::string source =
      "extern \"C\" __global__ void wispen_test_scale(const double* in, double* out, int n) {\n"
      "  const int i = blockIdx.x * blockDim.x + threadIdx.x;\n"
      "  extern __shared__ double scratch[];\n"
      "  scratch[threadIdx.x] = 2.0 * in[i] + blockIdx.y;\n"
      "  __syncthreads();\n"
      "  if (i < n) out[blockIdx.y * n + i] = scratch[blockDim.x - 1 - threadIdx.x];\n"
      "}\n";
  int generated = 0;
  // Counts how often the source is asked for. The lookup with the same key must return the same
  // function without calling the factory again.
  const KernelSourceFactory factory = [&] {
    ++generated;
    return source;
  };
  kernel_function_t fn = get_function("wispen_test_scale/1", 0, factory, "wispen_test_scale");
  EXPECT_EQ(get_function("wispen_test_scale/1", 0, factory, "wispen_test_scale"), fn);
  EXPECT_EQ(generated, 1);  // the second lookup generates nothing

  // Two blocks of 32 threads cover 64 elements, and grid y gives 3 rows of them, so the output
  // holds 192 doubles.
  constexpr int kBlock = 32, kBlocks = 2, kRows = 3, kN = kBlock * kBlocks;
  std::vector<double> in(kN);
  for (int i = 0; i < kN; ++i) in[i] = 0.5 * i - 7.0;
  DeviceBuffer din = upload_to_device_8(in.data(), in.size());
  DeviceBuffer dout{device_acquire(kRows * kN * sizeof(double), nullptr), nullptr};
  int n = kN;
  // Holds the address of each argument in the order of the kernel's parameters; the variables must
  // stay alive until the launch has read them.
  void* args[] = {&din.p, &dout.p, &n};
  test::control<void (*)()>(test::kHipStandinPath, "hip_standin_clear_log")();
  // The shared array has no size in the source, so its 32 * 8 = 256 bytes are set here at launch.
  ASSERT_EQ(launch_kernel(fn, kBlocks, kRows, kBlock, kBlock * sizeof(double), args,
                          "wispen_test_scale", nullptr),
            0);
  ASSERT_EQ(deviceSynchronize(), 0);
  std::vector<double> out(kRows * kN);
  ASSERT_EQ(memcpyDtoH(out.data(), dout.p, out.size() * sizeof(double)), 0);
  for (int row = 0; row < kRows; ++row) {
    for (int i = 0; i < kN; ++i) {
      // Each thread reads the slot written by its mirror thread in the block, which works only if
      // the barrier is honoured. For i = 33 the index is 32 + (31 - 1) = 62, so row 1 holds 2 * 24
      // + 1 = 49.
      const int mirrored = (i / kBlock) * kBlock + (kBlock - 1 - i % kBlock);
      EXPECT_EQ(out[row * kN + i], 2.0 * in[mirrored] + row) << row << " " << i;
    }
  }
  const std::vector<HipStandinLaunch> seen = launches();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_STREQ(seen[0].kernel, "wispen_test_scale");
  EXPECT_EQ(std::vector<unsigned>(seen[0].grid, seen[0].grid + 3),
            (std::vector<unsigned>{kBlocks, kRows, 1}));
  EXPECT_EQ(std::vector<unsigned>(seen[0].block, seen[0].block + 3),
            (std::vector<unsigned>{kBlock, 1, 1}));
  EXPECT_EQ(seen[0].shared_bytes, kBlock * sizeof(double));
  auto line =
      test::control<const char* (*)(std::size_t)>(test::kHipStandinPath, "hip_standin_log_line");
  EXPECT_STREQ(line(0),
               "hipModuleLaunchKernel wispen_test_scale grid=2x3x1 block=32x1x1 shared=256 "
               "stream=0");
}

TEST_F(HipBackendLayer, TwoDimensionalCopiesBetweenLiveBlocksAreMade) {
  // A 3 x 4-byte window out of a 5-byte-pitch host array into a 6-byte-pitch device block, and
  // back to the host at pitch 4.
  const char host[] = "abcdefghijklmnopq";
  DeviceBuffer dev{device_acquire(64, nullptr), nullptr};
  // Fills three rows of 6 bytes with dots, so that a byte written outside the window would show.
  ASSERT_EQ(memsetD8Async(dev.p, '.', 18, nullptr), 0);
  copy2d_t up;
  up.srcMemoryType = hip_dl::HIP_MEMORY_TYPE_HOST;
  up.srcHost = host;
  // Column 1 at pitch 5 picks bcde from the first host row and ghij from the second. They land at
  // device offsets 6 and 12, as the window starts at row 1 of pitch 6.
  up.srcXInBytes = 1;
  up.srcPitch = 5;
  up.dstMemoryType = kDeviceMemoryType;
  up.dstDevice = dev.p;
  up.dstY = 1;
  up.dstPitch = 6;
  up.WidthInBytes = 4;
  up.Height = 2;
  ASSERT_EQ(memcpy2DAsync(&up, nullptr), 0);
  // One byte more than is copied, left zero to end the string for the comparison.
  char back[19] = {};
  ASSERT_EQ(memcpyDtoH(back, dev.p, 18), 0);
  EXPECT_STREQ(back, "......bcde..ghij..");
  char rows[9] = {};
  copy2d_t down;
  down.srcMemoryType = kDeviceMemoryType;
  down.srcDevice = dev.p;
  down.srcY = 1;
  down.srcPitch = 6;
  down.dstMemoryType = hip_dl::HIP_MEMORY_TYPE_HOST;
  down.dstHost = rows;
  // Pitch equal to width packs the rows without gaps: 2 * 4 = 8 characters and the closing zero.
  down.dstPitch = 4;
  down.WidthInBytes = 4;
  down.Height = 2;
  ASSERT_EQ(memcpy2DAsync(&down, nullptr), 0);
  EXPECT_STREQ(rows, "bcdeghij");
}

}  // namespace
}  // namespace wispen
