// Counted launches: bytes per parameter, barriers, and bank conflicts of small kernels whose
// counts follow from their text, and the launch failure of a shared access past the launch's
// dynamic shared memory. All kernels are one program, so one counting build serves every test.
#include <cstring>
#include <string>
#include <vector>

#include "kernel_exec/host_compiler.h"
#include "kernel_test_support.h"

namespace wispen::kernel_exec::testing {
namespace {

// Launches small kernels in a counting build and compares the reported counts with numbers worked
// out by hand. counted() compiles the text below on first use and keeps the module; run_counted()
// turns typed arguments into the pointer array a launch takes and hands over the byte extents of
// the buffers beside it. The tests then check the LaunchCounts filled in, the Outcome, or both,
// and some also check the computed data. Two tests load the same text again, one for other
// architectures and one without counting.
const char* kCounted = R"(
// Macros of short names, as generated kernels define them, must not reach the module entries
// compiled after the source.
#define N 64
#define I 1
#define A float
#define fn 0
#define args 0
#define sizes 0
struct Quad { double v[4]; };
// Per thread i < n: x[i] read, y[i] written, tw[i % 4] read, acc[i] read and written, a 32-byte
// struct copied from q to r, and three barriers passed (by every thread, also those past n).
extern "C" __global__ void traffic(const double* __restrict__ x, double* __restrict__ y,
                                  const double* __restrict__ tw, float* acc, const Quad* q,
                                  Quad* r, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  for (int b = 0; b < 3; ++b) __syncthreads();
  if (i >= n) return;
  y[i] = x[i] * tw[i % 4];
  acc[i] += 1.0f;
  r[i] = q[i];
}
// Per thread i < n: x[i] and x[n - 1 - i] read (every element of x twice), y[i] written (the
// first n of y's 2n elements).
extern "C" __global__ void reread(const float* x, float* y, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) y[i] = x[i] - x[n - 1 - i];
}
// Each thread writes and reads back shared element threadIdx.x * stride, of dynamic or static
// shared memory.
template <class T>
__device__ void strided(T* sh, T* out, int stride) {
  sh[threadIdx.x * stride] = (T)threadIdx.x;
  __syncthreads();
  out[blockIdx.x * blockDim.x + threadIdx.x] = sh[threadIdx.x * stride];
}
extern "C" __global__ void banks_float(float* out, int stride) {
  extern __shared__ float shf[];
  strided(shf, out, stride);
}
extern "C" __global__ void banks_double(double* out, int stride) {
  extern __shared__ double shd[];
  strided(shd, out, stride);
}
extern "C" __global__ void banks_static(float* out, int stride) {
  __shared__ float st[64 * 33];
  strided(st, out, stride);
}
// Element threadIdx.x of the dynamic shared memory.
extern "C" __global__ void fill_shared(float* out) {
  extern __shared__ float sh[];
  sh[threadIdx.x] = 1.0f;
  __syncthreads();
  out[threadIdx.x] = sh[threadIdx.x];
}
// 16 bytes per thread from global to shared memory by asynchronous copies on 8.x devices.
extern "C" __global__ void async_rows(const float4* __restrict__ x, float4* __restrict__ y) {
  extern __shared__ float4 rows[];
  int t = threadIdx.x;
#if __CUDA_ARCH__ >= 800
  unsigned sa = (unsigned)__cvta_generic_to_shared(&rows[t]);
  asm volatile("cp.async.cg.shared.global [%0], [%1], 16;" :: "r"(sa), "l"(x + t));
  asm volatile("cp.async.commit_group;");
  asm volatile("cp.async.wait_group 0;");
#else
  rows[t] = x[t];
#endif
  __syncthreads();
  y[t] = rows[t];
}
)";

// The counting build takes clang++'s instrumentation.
#define REQUIRE_COUNTING()                                                 \
  do {                                                                     \
    REQUIRE_NVRTC();                                                       \
    if (host_compiler().find("clang") == std::string::npos)                \
      GTEST_SKIP() << "the counting build needs clang++ as host compiler"; \
  } while (0)

// The function-local static compiles at the first call and lives to the end of the process, so a
// run in which every test skips never compiles. Call it only after REQUIRE_COUNTING, since the
// load needs clang++.
std::shared_ptr<Module>& counted() {
  static std::shared_ptr<Module> m = load_cuda(kCounted, default_options(), Build::counting);
  return m;
}

// The arguments come by value, so the pointers refer to copies that live until launch_counted
// returns. Their types must match the kernel's parameters in width, because only addresses are
// passed on. extents follows parameter order with 0 for a scalar; the bank test leaves its
// trailing scalar out.
template <class... A>
Outcome run_counted(const Kernel& kernel, LaunchConfig config,
                    const std::vector<std::size_t>& extents, LaunchCounts* counts, A... args) {
  // The closing nullptr keeps the array from being empty for a kernel without parameters.
  void* pointers[] = {static_cast<void*>(&args)..., nullptr};
  return launch_counted(kernel, config, pointers, extents, counts);
}

// Host twin of the Quad in the kernel text. Both must keep the same 32-byte layout, since q and r
// reach the kernel as raw memory.
struct Quad {
  double v[4];
};

TEST(CountedLaunch, BytesPerParameterAndBarriersPerBlock) {
  REQUIRE_COUNTING();
  const int n = 100;  // two blocks of 64 threads, 28 of them past n
  std::vector<double> x(n, 2.0), y(n, 0.0), tw = {1.0, 2.0, 3.0, 4.0};
  std::vector<float> acc(n, 5.0f);
  std::vector<Quad> q(n, Quad{{1, 2, 3, 4}}), r(n);
  // Bytes in parameter order: 800 for x and y, 32 for tw, 400 for acc, 3200 for q and r, and 0 for
  // the scalar n.
  const std::vector<std::size_t> extents = {n * 8, n * 8, 32, n * 4, n * 32, n * 32, 0};
  LaunchCounts c;
  ASSERT_TRUE(run_counted(*counted()->find("traffic"), grid1d(2, 64), extents, &c, x.data(),
                          y.data(), tw.data(), acc.data(), q.data(), r.data(), n)
                  .ok());
  ASSERT_EQ(c.params.size(), 7u);
  // Pairs of bytes read and written. tw is only 32 bytes long but counts 8 * 100 = 800, because
  // every thread's load is counted, repeated or not. acc has both sides, as += is a load and a
  // store.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {
      {8 * n, 0}, {0, 8 * n}, {8 * n, 0}, {4 * n, 4 * n}, {32 * n, 0}, {0, 32 * n}, {0, 0}};
  for (std::size_t p = 0; p < expected.size(); ++p) {
    EXPECT_EQ(c.params[p].read, expected[p].first) << "parameter " << p;
    EXPECT_EQ(c.params[p].written, expected[p].second) << "parameter " << p;
  }
  EXPECT_EQ(c.blocks, 2u);
  // A barrier counts once per block, not once per thread: 2 blocks * 3 = 6, where counting threads
  // would give 384.
  EXPECT_EQ(c.barriers, 6u);
  EXPECT_EQ(c.max_block_barriers, 3u);
  EXPECT_EQ(c.shared.bytes.total(), 0u);
  EXPECT_EQ(y[7], 2.0 * 4.0);  // the counting build computes as the plain one
  EXPECT_EQ(acc[99], 6.0f);
  EXPECT_EQ(r[99].v[3], 4.0);
}

// Separates bytes requested from bytes touched. Each of 100 threads loads two floats of x, which
// makes 800 bytes requested, but they cover only the 400 bytes that x has.
TEST(CountedLaunch, DistinctBytesCountEachTouchedByteOnce) {
  REQUIRE_COUNTING();
  const int n = 100;
  std::vector<float> x(n), y(2 * n, 0.0f);
  for (int i = 0; i < n; ++i) x[i] = static_cast<float>(i);
  // y has room for 2n elements; the scalar is not counted.
  const std::vector<std::size_t> extents = {n * 4, 2 * n * 4, 0};
  LaunchCounts c;
  ASSERT_TRUE(
      run_counted(*counted()->find("reread"), grid1d(2, 64), extents, &c, x.data(), y.data(), n)
          .ok());
  ASSERT_EQ(c.distinct.size(), 3u);
  EXPECT_EQ(c.params[0].read, 2u * 4 * n);  // requested: every element twice
  EXPECT_EQ(c.distinct[0], 4u * n);         // touched: every element once
  EXPECT_EQ(c.params[1].written, 4u * n);
  EXPECT_EQ(c.distinct[1], 4u * n);  // half of y's extent
  EXPECT_EQ(c.distinct[2], 0u);
  // x holds its own indices, so thread 3 computes x[3] - x[96].
  EXPECT_EQ(y[3], 3.0f - 96.0f);
}

TEST(CountedLaunch, BankConflictsOfStridedWarpAccesses) {
  REQUIRE_COUNTING();
  struct Case {
    const char* kernel;
    unsigned element_bytes;
    int stride;
    // Words competing for the busiest bank. With floats at stride 2, lanes 0 and 16 want words 0
    // and 32, both in bank 0, which gives 2.
    unsigned ways;             // of both accesses
    // For doubles this is the sum over both half-warps: at stride 2 each needs two wavefronts, so
    // 4.
    std::uint64_t wavefronts;  // per warp access
  };
  // Floats: 32 lanes a wavefront, two lanes per bank at stride 2, all in bank 0 at stride 32,
  // stride 33 spreads them again; lanes of stride 0 share one word. Doubles: half-warps, so
  // stride 1 takes two conflict-free wavefronts and stride 2 two 2-way ones.
  const Case cases[] = {
      {"banks_float", 4, 1, 1, 1},  {"banks_float", 4, 2, 2, 2},  {"banks_float", 4, 32, 32, 32},
      {"banks_float", 4, 33, 1, 1}, {"banks_float", 4, 0, 1, 1},  {"banks_double", 8, 1, 1, 2},
      {"banks_double", 8, 2, 2, 4}, {"banks_static", 4, 2, 2, 2}, {"banks_static", 4, 32, 32, 32},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.kernel) + " stride " + std::to_string(k.stride));
    const unsigned blocks = 3, threads = 64;  // two warps per block
    // The float kernels use this buffer too and fill only half of it; its contents are not
    // compared.
    std::vector<double> out(blocks * threads);
    const bool dynamic = std::strcmp(k.kernel, "banks_static") != 0;
    // The farthest element is 63 * 33 = 2079, inside the 2112 reserved here and in the static
    // array of banks_static. A stride above 33 in the table needs both enlarged.
    const std::size_t shared = dynamic ? 33 * 64 * k.element_bytes : 0;
    LaunchCounts c;
    ASSERT_TRUE(run_counted(*counted()->find(k.kernel), grid1d(blocks, threads, shared),
                            {out.size() * 8}, &c, out.data(), k.stride)
                    .ok());
    const std::uint64_t accesses = 2 * 2 * blocks;  // a store and a load per warp
    EXPECT_EQ(c.shared.warp_accesses, accesses);
    EXPECT_EQ(c.shared.wavefronts, accesses * k.wavefronts);
    // Conflicts are the wavefronts beyond what the element size needs anyway. Doubles at stride 2
    // take 4 per access, 2 of them conflicts, so 12 accesses give 24; floats at stride 32 give 12
    // * 31 = 372.
    const std::uint64_t fewest = k.element_bytes == 8 ? 2 : 1;
    EXPECT_EQ(c.shared.conflicts, accesses * (k.wavefronts - fewest));
    EXPECT_EQ(c.shared.max_ways, k.ways);
    // Lanes count in full even at stride 0, where a whole block shares one element: 192 threads *
    // 4 bytes = 768.
    EXPECT_EQ(c.shared.bytes.read, blocks * threads * k.element_bytes);
    EXPECT_EQ(c.shared.bytes.written, blocks * threads * k.element_bytes);
    EXPECT_EQ(c.params[0].written, blocks * threads * k.element_bytes);
  }
}

// sm_86 takes the inline assembly branch of async_rows and sm_75 the plain assignment. One set of
// expectations holds for both, so a copy hidden in assembly must be counted like an ordinary load
// and store.
TEST(CountedLaunch, AsynchronousCopiesCountAsOneAccessPerLane) {
  REQUIRE_COUNTING();
  for (const char* arch : {"--gpu-architecture=sm_86", "--gpu-architecture=sm_75"}) {
    SCOPED_TRACE(arch);
    auto options = default_options();
    // Overwrites slot 0, so default_options() has to keep the architecture option first.
    options[0] = arch;
    const auto module = load_cuda(kCounted, options, Build::counting);
    const unsigned threads = 64;
    // Four floats per thread stand for the one float4 it copies.
    std::vector<float> x(4 * threads, 1.5f), y(4 * threads);
    LaunchCounts c;
    ASSERT_TRUE(run_counted(*module->find("async_rows"), grid1d(1, threads, 16 * threads),
                            {x.size() * 4, y.size() * 4}, &c, x.data(), y.data())
                    .ok());
    EXPECT_EQ(c.params[0].read, 16u * threads);
    EXPECT_EQ(c.params[1].written, 16u * threads);
    EXPECT_EQ(c.shared.bytes.written, 16u * threads);
    EXPECT_EQ(c.shared.bytes.read, 16u * threads);
    EXPECT_EQ(c.shared.warp_accesses, 4u);  // two warps, a store and a load each
    // A warp moves 32 * 16 = 512 bytes and 32 banks of 4 bytes carry 128 per wavefront, so each
    // access takes 4 and the four accesses 16. That is the minimum for this width, hence no
    // conflicts.
    EXPECT_EQ(c.shared.wavefronts, 16u);    // quarter-warps of 16-byte lanes
    EXPECT_EQ(c.shared.conflicts, 0u);
    EXPECT_EQ(y[4 * threads - 1], 1.5f);
  }
}

// 32 threads store one float each, so 128 bytes fit exactly. With 124 only thread 31 is out of
// range, at offset 31 * 4 = 124, which is why the message can be matched to the thread and the
// offset.
TEST(CountedLaunch, SharedAccessPastTheDynamicSizeFailsTheLaunch) {
  REQUIRE_COUNTING();
  const Kernel& k = *counted()->find("fill_shared");
  std::vector<float> out(32);
  LaunchCounts c;
  EXPECT_TRUE(run_counted(k, grid1d(1, 32, 128), {128}, &c, out.data()).ok());
  // The bounds check belongs to the build, not to the counted launch, so run() on the same kernel
  // must trap as well.
  for (bool counted_launch : {true, false}) {
    SCOPED_TRACE(counted_launch ? "counted" : "plain launch of the counting build");
    const Outcome o = counted_launch ? run_counted(k, grid1d(1, 32, 124), {128}, &c, out.data())
                                     : run(k, grid1d(1, 32, 124), out.data());
    EXPECT_EQ(o.status, Status::trap);
    EXPECT_NE(o.message.find("thread (31,0,0): shared-memory write of 4 bytes at offset 124 is "
                             "past the launch's 124 bytes of dynamic shared memory"),
              std::string::npos)
        << o.message;
  }
}

// Counting is fixed when a module is built. A counted launch of a plain build is refused with
// invalid_value, so a caller cannot mistake untouched counts for a measurement.
TEST(CountedLaunch, OnlyCountingBuildsCount) {
  REQUIRE_COUNTING();
  const auto plain = load_cuda(kCounted);
  std::vector<float> out(32);
  LaunchCounts c;
  const Outcome o =
      run_counted(*plain->find("fill_shared"), grid1d(1, 32, 128), {128}, &c, out.data());
  EXPECT_EQ(o.status, Status::invalid_value);
  EXPECT_FALSE(plain->find("fill_shared")->counting());
  EXPECT_TRUE(counted()->find("fill_shared")->counting());
}

}  // namespace
}  // namespace wispen::kernel_exec::testing
