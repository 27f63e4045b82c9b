// Kernels on the whole road a GPU operation takes here: generated text through the binding's
// compile cache (src/cuda), the stand-in NVRTC and the stand-in driver into the executor, and
// launched through cuLaunchKernel on streams, with events and graph capture. The test's
// environment (set by CTest) points WISPEN_CUDA_PATH and WISPEN_NVRTC_PATH at the stand-ins.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cuda/compile.h"
#include "cuda/context.h"
#include "cuda/driver_api.h"
#include "cuda/gpu_wrappers.h"
#include "cuda_driver/standin_control.h"

namespace wispen {
namespace {

// Drives the binding from kernel text to results in device memory, and checks values, ordering
// between streams, graph replay, error codes and launch counters. The fixture's function() obtains
// a kernel by name and upload() fills device memory; tests then launch with arrays of argument
// addresses and copy the results back. Launches on the null stream are followed directly by the
// copy, while work on created streams is synchronized first. Two free helpers fetch extra entry
// points from the driver library already loaded in the process.
const char* kDriverPathSource = R"(
extern "C" __global__ void __launch_bounds__(256) axpy(float a, const float* __restrict__ x,
                                                       float* __restrict__ y, int n) {
  int i = blockIdx.x * 256 + threadIdx.x;
  if (i < n) y[i] = a * x[i] + y[i];
}
extern "C" __global__ void add_one(int* p) { atomicAdd(p, 1); }
extern "C" __global__ void stuck(float* y) {
  if (threadIdx.x == 0) return;
  __syncthreads();
  y[threadIdx.x] = 1.0f;
}
)";

// A skip in SetUp also keeps the test body from running, so dev_ is set wherever a body uses it.
class DriverPath : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!available()) GTEST_SKIP() << "no stand-in driver (WISPEN_CUDA_PATH)";
    dev_ = ensure_device(0);
  }
  // All three kernels share one text and so one key. The counting test, which needs a different
  // text, passes a key of its own.
  kernel_function_t function(const char* name) {
    return get_function(
        "kexec_driver_path", dev_, [] { return std::string(kDriverPathSource); }, name);
  }
  // ASSERT macros need a void function, so a failure here is recorded with EXPECT and the test
  // goes on with whatever p holds.
  devptr_t upload(const void* data, std::size_t bytes) {
    devptr_t p = 0;
    EXPECT_EQ(cuda_dl::api().MemAlloc(&p, bytes), 0);
    EXPECT_EQ(memcpyHtoD(p, data, bytes), 0);
    return p;
  }
  device_handle_t dev_{};
};

// RTLD_NOLOAD only finds a library already in the process, so the report comes from the very copy
// that ran the kernels. The lookup happens once; if the symbol is missing, the result is an empty
// string.
const char* last_failure() {
  // The executor's report lives in the stand-in driver library.
  static auto fn = reinterpret_cast<const char* (*)()>(
      dlsym(dlopen(std::getenv("WISPEN_CUDA_PATH"), RTLD_NOW | RTLD_NOLOAD),
            "wispen_kernel_exec_last_failure"));
  return fn ? fn() : "";
}

TEST_F(DriverPath, CompileCacheKernelComputesThroughLaunchKernel) {
  const int n = 1000;
  std::vector<float> x(n), y(n);
  for (int i = 0; i < n; ++i) {
    x[i] = 0.5f * i;
    y[i] = 1.0f - i;
  }
  devptr_t dx = upload(x.data(), n * 4), dy = upload(y.data(), n * 4);
  float a = 3.0f;
  int count = n;
  // Addresses of the values in the kernel's parameter order. For a buffer that is the address of
  // the devptr_t variable, not the device address itself.
  void* args[] = {&a, &dx, &dy, &count};
  // (1000 + 255) / 256 = 4 blocks make 1024 threads, of which the last 24 fail i < n. The block
  // size must stay 256, because axpy computes its index with that constant.
  ASSERT_EQ(launch_kernel(function("axpy"), (n + 255) / 256, 1, 256, 0, args, "axpy", nullptr), 0);
  std::vector<float> out(n);
  ASSERT_EQ(memcpyDtoH(out.data(), dy, n * 4), 0);
  // The host y still holds the input, as the result went to out. Equality can be exact because
  // these small multiples of 0.5 have no rounding in float.
  for (int i = 0; i < n; ++i) ASSERT_EQ(out[i], 3.0f * x[i] + y[i]) << i;
}

TEST_F(DriverPath, StreamsAndEventsOrderWork) {
  int zero = 0;
  devptr_t counter = upload(&zero, sizeof zero);
  stream_t first = nullptr, second = nullptr;
  ASSERT_EQ(cuda_dl::api().StreamCreate(&first, 0), 0);
  ASSERT_EQ(cuda_dl::api().StreamCreate(&second, 0), 0);
  event_t start = nullptr, middle = nullptr, end = nullptr;
  ASSERT_EQ(eventCreate(&start), 0);
  ASSERT_EQ(eventCreate(&middle), 0);
  ASSERT_EQ(eventCreate(&end), 0);
  void* args[] = {&counter};
  const kernel_function_t add = function("add_one");
  ASSERT_EQ(eventRecord(start, first), 0);
  ASSERT_EQ(launch_kernel(add, 64, 1, 128, 0, args, "add_one", first), 0);
  ASSERT_EQ(eventRecord(middle, first), 0);
  // Orders the second launch after the first. Atomics would give the same total without it, but
  // end could then be recorded before middle and the comparison of times would have no basis.
  ASSERT_EQ(streamWaitEvent(second, middle), 0);
  ASSERT_EQ(launch_kernel(add, 64, 1, 128, 0, args, "add_one", second), 0);
  ASSERT_EQ(eventRecord(end, second), 0);
  // Waiting for second is enough: its launch waits for middle, which was recorded after the launch
  // on first.
  ASSERT_EQ(streamSynchronize(second), 0);
  int total = 0;
  ASSERT_EQ(memcpyDtoH(&total, counter, sizeof total), 0);
  // Each launch adds 64 * 128 = 8192, so the total is 16384.
  EXPECT_EQ(total, 2 * 64 * 128);
  float first_ms = -1, all_ms = -1;
  ASSERT_EQ(eventElapsedTime(&first_ms, start, middle), 0);
  ASSERT_EQ(eventElapsedTime(&all_ms, start, end), 0);
  EXPECT_GT(first_ms, 0.0f);    // a kernel ran between the two records
  EXPECT_GE(all_ms, first_ms);  // and the second came after it
  EXPECT_LT(all_ms, 60000.0f);
}

TEST_F(DriverPath, GraphCaptureReplaysLaunchesWithCapturedArguments) {
  int zero = 0;
  devptr_t counter = upload(&zero, sizeof zero), other = upload(&zero, sizeof zero);
  stream_t s = nullptr;
  ASSERT_EQ(cuda_dl::api().StreamCreate(&s, 0), 0);
  const kernel_function_t add = function("add_one");
  devptr_t target = counter;
  void* args[] = {&target};
  // Until StreamEndCapture, launches on s are recorded into the graph instead of run, which the
  // counter still being 0 confirms.
  ASSERT_EQ(cuda_dl::api().StreamBeginCapture(s, cuda_dl::CU_STREAM_CAPTURE_MODE_GLOBAL), 0);
  ASSERT_EQ(launch_kernel(add, 2, 1, 32, 0, args, "add_one", s), 0);
  ASSERT_EQ(launch_kernel(add, 1, 1, 32, 0, args, "add_one", s), 0);
  cuda_dl::graph_t graph = nullptr;
  ASSERT_EQ(cuda_dl::api().StreamEndCapture(s, &graph), 0);
  int value = -1;
  ASSERT_EQ(memcpyDtoH(&value, counter, sizeof value), 0);
  EXPECT_EQ(value, 0) << "capturing runs nothing";
  target = other;  // the graph keeps the values of the capture
  graph_exec_t exec = nullptr;
  ASSERT_EQ(cuda_dl::api().GraphInstantiate(&exec, graph, nullptr, nullptr, 0), 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(graphLaunch(exec, s), 0);
  ASSERT_EQ(streamSynchronize(s), 0);
  ASSERT_EQ(memcpyDtoH(&value, counter, sizeof value), 0);
  // One replay adds 2 * 32 + 1 * 32 = 96, so three give 288.
  EXPECT_EQ(value, 3 * 96);
  ASSERT_EQ(memcpyDtoH(&value, other, sizeof value), 0);
  EXPECT_EQ(value, 0);
}

TEST_F(DriverPath, FailuresComeBackAsDriverResults) {
  float buf[64] = {};
  devptr_t y = upload(buf, sizeof buf);
  void* stuck_args[] = {&y};
  cuda_dl::function_t stuck = function("stuck");
  // Calls the driver entry directly to see its raw result code. Thread 0 returns before the
  // barrier that the other 63 threads wait at.
  EXPECT_EQ(cuda_dl::api().LaunchKernel(stuck, 1, 1, 1, 64, 1, 1, 0, nullptr, stuck_args, nullptr),
            702);  // CUDA_ERROR_LAUNCH_TIMEOUT: on a GPU the block would hang
  EXPECT_NE(std::string(last_failure()).find("deadlock"), std::string::npos) << last_failure();
  float a = 1;
  // With n = 0 no thread would touch memory, so y can serve as both buffers and only the block
  // size of 512 is at issue.
  int n = 0;
  void* axpy_args[] = {&a, &y, &y, &n};
  EXPECT_EQ(cuda_dl::api().LaunchKernel(function("axpy"), 1, 1, 1, 512, 1, 1, 0, nullptr, axpy_args,
                                        nullptr),
            701);  // CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES: above __launch_bounds__(256)
}

// Looks up any exported name as last_failure() does. Fn must be the exact function pointer type,
// since dlsym returns an untyped address; a missing name gives null, so test the result before
// calling it.
template <class Fn>
Fn standin_control(const char* name) {
  return reinterpret_cast<Fn>(
      dlsym(dlopen(std::getenv("WISPEN_CUDA_PATH"), RTLD_NOW | RTLD_NOLOAD), name));
}

TEST_F(DriverPath, CountingModeCountsLaunchesOfModulesLoadedWhileOn) {
  // An unset or empty variable does not skip; only a compiler named without "clang" does.
  if (const char* cxx = std::getenv("WISPEN_KERNEL_EXEC_CXX");
      cxx && *cxx && std::string(cxx).find("clang") == std::string::npos)
    GTEST_SKIP() << "the counting build needs clang++ as host compiler";
  auto count_launches = standin_control<void (*)(int)>("cuda_standin_count_launches");
  auto launch_counts =
      standin_control<int (*)(size_t, StandinCounts*)>("cuda_standin_launch_counts");
  auto launch_count = standin_control<size_t (*)()>("cuda_standin_launch_count");
  ASSERT_TRUE(count_launches && launch_counts && launch_count);
  const int n = 1000;
  std::vector<float> x(n, 1.0f), y(n, 2.0f);
  devptr_t dx = upload(x.data(), n * 4), dy = upload(y.data(), n * 4);
  float a = 3.0f;
  int count = n;
  void* args[] = {&a, &dx, &dy, &count};
  // A module loaded before counting was switched on keeps its plain build.
  const kernel_function_t plain = function("axpy");
  count_launches(1);  // another text, so that the binding loads a module of its own
  const kernel_function_t counted = get_function(
      "kexec_driver_path_counted", dev_, [] { return std::string(kDriverPathSource) + "\n"; },
      "axpy");
  // Switched off before both launches, so the counts below depend on the mode at load time and not
  // at launch.
  count_launches(0);
  for (kernel_function_t f : {plain, counted})
    ASSERT_EQ(launch_kernel(f, (n + 255) / 256, 1, 256, 0, args, "axpy", nullptr), 0);
  // Earlier tests in the process may have launched kernels too, so the two records are addressed
  // from the end: plain at last - 1, counted at last.
  const size_t last = launch_count() - 1;
  StandinCounts c{};
  ASSERT_EQ(launch_counts(last - 1, &c), 0);
  EXPECT_EQ(c.counted, 0);
  ASSERT_EQ(launch_counts(last, &c), 0);
  ASSERT_EQ(c.counted, 1);
  ASSERT_EQ(c.params, 4);
  // axpy loads x and y and stores y, 4 bytes for each of the 1000 threads in range. The scalars a
  // and n count nothing.
  const unsigned long long read[] = {0, 4 * n, 4 * n, 0}, written[] = {0, 0, 4 * n, 0};
  for (int p = 0; p < 4; ++p) {
    EXPECT_EQ(c.param_read[p], read[p]) << "parameter " << p;
    EXPECT_EQ(c.param_written[p], written[p]) << "parameter " << p;
  }
  EXPECT_EQ(c.blocks, 4u);
  EXPECT_EQ(c.barriers, 0u);
  std::vector<float> out(n);
  ASSERT_EQ(memcpyDtoH(out.data(), dy, n * 4), 0);
  EXPECT_EQ(out[n - 1], 2.0f + 3.0f + 3.0f);  // both launches ran
}

}  // namespace
}  // namespace wispen
