// Launches a GPU refuses or would hang on: geometry outside the device limits, more threads than
// the launch bounds, barriers and warp operations that cannot complete, misuse of warp masks,
// and traps. Each must come back as an error with a message that says what happened.
#include <string>
#include <vector>

#include "kernel_test_support.h"

namespace wispen::kernel_exec::testing {
namespace {

// Compiles one string of device kernels per test, looks the kernels up by name and compares the
// outcome of each launch with a table. The first test runs the faulty kernels one after another on
// a single module and then runs fine on it, so a launch that left something behind would show up
// there. The second keeps to one correct kernel, bounded, and varies the geometry alone. Since the
// tables and the source are joined by kernel names, a renamed kernel has to be renamed in both.
const char* kFaultyKernels = R"(
extern "C" __global__ void early_return(float* y) {
  if (threadIdx.x == 5) return;
  __syncthreads();
  y[threadIdx.x] = 1.0f;
}
extern "C" __global__ void divergent_barrier(float* y) {
  if (threadIdx.x < 32) __syncthreads();
  y[threadIdx.x] = 1.0f;
}
extern "C" __global__ void shuffle_after_return(float* y) {
  if (threadIdx.x == 3) return;
  y[threadIdx.x] = __shfl_xor_sync(0xffffffffu, y[threadIdx.x], 1);
}
extern "C" __global__ void barrier_against_shuffle(float* y) {
  if (threadIdx.x < 32) y[threadIdx.x] = __shfl_down_sync(0xffffffffu, y[threadIdx.x], 1);
  else __syncthreads();
}
extern "C" __global__ void mask_without_own_lane(float* y) {
  y[threadIdx.x] = __shfl_sync(0x1u, y[threadIdx.x], 0);
}
extern "C" __global__ void mismatched_masks(float* y) {
  unsigned mask = (threadIdx.x & 31) == 31 ? 0x80000001u : 0xffffffffu;
  y[threadIdx.x] = __shfl_sync(mask, y[threadIdx.x], 0);
}
extern "C" __global__ void half_warp_leaves(float* y) {
  unsigned mask = threadIdx.x < 16 ? 0xffffu : 0xffffffffu;
  y[threadIdx.x] = __shfl_sync(mask, y[threadIdx.x], 0);
}
extern "C" __global__ void traps(float* y) {
  if (threadIdx.x == 7 && blockIdx.x == 1) __trap();
  y[threadIdx.x] = 1.0f;
}
extern "C" __global__ void __launch_bounds__(256) bounded(float* y) { y[threadIdx.x] = 1.0f; }
extern "C" __global__ void fine(float* y) {
  __syncthreads();
  y[blockIdx.x * blockDim.x + threadIdx.x] = 1.0f;
}
)";

struct Case {
  const char* kernel;
  Status status;
  const char* message_part;
};

TEST(LaunchChecks, BlocksThatWouldHangOrMisuseWarpsAreErrors) {
  REQUIRE_NVRTC();
  auto m = load_cuda(kFaultyKernels);
  // Two blocks of 64 threads give each block two warps, which the expected texts depend on. In
  // shuffle_after_return lane 3 is gone, hence the mask 1 << 3 = 0x00000008. In half_warp_leaves
  // lanes 0 to 15 finish among themselves under 0xffff and leave, so lane 16, whose mask names all
  // 32, waits for 0x0000ffff.
  const Case cases[] = {
      {"early_return", Status::deadlock, "never reached by thread (5,0,0)"},
      {"divergent_barrier", Status::deadlock, "32 wait at __syncthreads"},
      {"shuffle_after_return", Status::deadlock, "waits for lanes 0x00000008 of warp 0"},
      {"barrier_against_shuffle", Status::deadlock, "wait in a warp operation"},
      {"mask_without_own_lane", Status::trap, "leaves out the calling lane"},
      {"mismatched_masks", Status::trap, "meets lane 0 waiting with mask 0xffffffff"},
      {"half_warp_leaves", Status::deadlock, "thread (16,0,0) waits for lanes 0x0000ffff"},
      {"traps", Status::trap, "block (1,0,0), thread (7,0,0): __trap() called"},
  };
  for (const Case& c : cases) {
    // Both blocks index y by threadIdx.x alone, so 64 elements serve the 128 threads.
    std::vector<float> y(64, 0.0f);
    const Outcome o = run(*m->find(c.kernel), grid1d(2, 64), y.data());
    EXPECT_EQ(o.status, c.status) << c.kernel << ": " << o.message;
    EXPECT_NE(o.message.find(c.message_part), std::string::npos) << c.kernel << ": " << o.message;
    EXPECT_NE(o.message.find(c.kernel), std::string::npos) << o.message;
  }
  // A failed launch leaves the executor fit for the next one.
  std::vector<float> y(2 * 64, 0.0f);
  // fine writes at blockIdx.x * 64 + threadIdx.x, so all 128 elements become 1 only if both blocks
  // got past the barrier.
  ASSERT_TRUE(run(*m->find("fine"), grid1d(2, 64), y.data()).ok());
  for (float v : y) ASSERT_EQ(v, 1.0f);
}

TEST(LaunchChecks, GeometryAndLaunchBoundsAreCheckedAsOnAGpu) {
  REQUIRE_NVRTC();
  auto m = load_cuda(kFaultyKernels);
  const Kernel& bounded = *m->find("bounded");
  EXPECT_EQ(bounded.max_threads_per_block(), 256u);
  // 16 x 16 x 2 stays small in each dimension, but its product of 512 exceeds the bound of 256.
  // 1025 threads exceed that bound too, yet must give invalid_value, so the device limit wins over
  // the kernel's own.
  struct Geometry {
    Dim3 grid, block;
    Status status;
  } cases[] = {
      {{1, 1, 1}, {256, 1, 1}, Status::ok},
      {{1, 1, 1}, {257, 1, 1}, Status::out_of_resources},
      {{1, 1, 1}, {16, 16, 2}, Status::out_of_resources},
      {{1, 1, 1}, {1025, 1, 1}, Status::invalid_value},
      {{1, 1, 1}, {1, 1, 65}, Status::invalid_value},
      {{1, 1, 1}, {0, 1, 1}, Status::invalid_value},
      {{0, 1, 1}, {32, 1, 1}, Status::invalid_value},
      {{1, 65536, 1}, {32, 1, 1}, Status::invalid_value},
  };
  std::vector<float> y(1024, 0.0f);
  for (const Geometry& g : cases) {
    const Outcome o = run(bounded, LaunchConfig{g.grid, g.block, 0}, y.data());
    EXPECT_EQ(o.status, g.status) << g.block.x << "x" << g.block.y << "x" << g.block.z << " in "
                                  << g.grid.x << "x" << g.grid.y << ": " << o.message;
  }
  const Outcome o = run(bounded, grid1d(1, 512), y.data());
  EXPECT_NE(o.message.find("launch bound of 256"), std::string::npos) << o.message;
}

}  // namespace
}  // namespace wispen::kernel_exec::testing
