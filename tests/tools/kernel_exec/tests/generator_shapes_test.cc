// Kernels of the shapes the kernel generators emit, compiled by the real NVRTC (through the
// stand-in) and run on the executor, each checked against a straightforward CPU computation.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "kernel_test_support.h"

namespace wispen::kernel_exec::testing {
namespace {

// Runs kernels built on shuffles, shared memory, barriers, atomics and half precision, and
// compares their output with host loops. Each test compiles its embedded text, finds the kernel by
// name and runs it on host memory passed by address. Results that are copied, integer or free of
// rounding differences must match exactly, while sums whose order of addition differs from the
// reference get a tolerance. random_floats() fills input from a fixed seed, so a failure repeats
// with the same data.
std::vector<float> random_floats(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// The xor shuffles at distances 16 to 1 leave each lane with the sum of its warp, and lane 0
// stores it. After the barrier has made all eight partial sums visible, the first warp folds them
// at distances 4, 2 and 1. Lanes from 8 up hold 0, so what they pass down changes nothing.
TEST(GeneratorShapes, WarpShuffleReduction) {
  REQUIRE_NVRTC();
  auto m = load_cuda(R"(
extern "C" __global__ void __launch_bounds__(256) block_sums(const float* __restrict__ x,
                                                            float* __restrict__ out, int n) {
  __shared__ float partial[8];
  int i = blockIdx.x * 256 + threadIdx.x;
  float v = i < n ? x[i] : 0.0f;
  for (int m = 16; m > 0; m >>= 1) v += __shfl_xor_sync(0xffffffffu, v, m);
  if ((threadIdx.x & 31) == 0) partial[threadIdx.x >> 5] = v;
  __syncthreads();
  if (threadIdx.x < 32) {
    float w = threadIdx.x < 8 ? partial[threadIdx.x] : 0.0f;
    for (int m = 4; m > 0; m >>= 1) w += __shfl_down_sync(0xffffffffu, w, m);
    if (threadIdx.x == 0) out[blockIdx.x] = w;
  }
})");
  // 5000 elements need 20 blocks. The last has 5000 - 4864 = 136 of them, and its other 120
  // threads contribute 0.
  const int n = 5000, blocks = (n + 255) / 256;
  auto x = random_floats(n, 1);
  std::vector<float> out(blocks, -1.0f);
  ASSERT_TRUE(run(*m->find("block_sums"), grid1d(blocks, 256), x.data(), out.data(), n).ok());
  for (int b = 0; b < blocks; ++b) {
    // Summed in double and in index order, whereas the kernel adds floats as a tree, so the two
    // agree only within a tolerance.
    double ref = 0;
    for (int i = b * 256; i < std::min(n, b * 256 + 256); ++i) ref += x[i];
    EXPECT_NEAR(out[b], ref, 1e-5) << "block " << b;
  }
}

// A block of 32 x 8 threads moves a 32 x 32 tile, each thread handling four rows 8 apart. The
// barrier must stand between filling and reading, because a thread reads tile elements that others
// wrote; the second half swaps blockIdx.x and blockIdx.y to reach the mirrored tile.
TEST(GeneratorShapes, PaddedSharedMemoryTranspose) {
  REQUIRE_NVRTC();
  auto m = load_cuda(R"(
#define TILE 32
extern "C" __global__ void transpose(const float* __restrict__ in, float* __restrict__ out,
                                     int rows, int cols) {
  __shared__ float tile[TILE][TILE + 1];  // one column of padding against bank conflicts
  int x = blockIdx.x * TILE + threadIdx.x, y = blockIdx.y * TILE + threadIdx.y;
  for (int j = 0; j < TILE; j += 8)
    if (x < cols && y + j < rows) tile[threadIdx.y + j][threadIdx.x] = in[(y + j) * cols + x];
  __syncthreads();
  x = blockIdx.y * TILE + threadIdx.x;
  y = blockIdx.x * TILE + threadIdx.y;
  for (int j = 0; j < TILE; j += 8)
    if (x < rows && y + j < cols) out[(y + j) * rows + x] = tile[threadIdx.x][threadIdx.y + j];
})");
  // Neither size is a multiple of 32, so the 4 x 3 grid has partial tiles at its edges: 4 columns
  // in the last block column and 6 rows in the last block row.
  const int rows = 70, cols = 100;
  auto in = random_floats(rows * cols, 2);
  std::vector<float> out(rows * cols, 0.0f);
  LaunchConfig cfg{Dim3{(cols + 31) / 32, (rows + 31) / 32, 1}, Dim3{32, 8, 1}, 0};
  ASSERT_TRUE(run(*m->find("transpose"), cfg, in.data(), out.data(), rows, cols).ok());
  // The output has `rows` elements per line: input (1, 2) at index 102 must arrive at 2 * 70 + 1 =
  // 141.
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) ASSERT_EQ(out[c * rows + r], in[r * cols + c]) << r << "," << c;
}

// After the step with offset k, a slot holds the sum of up to 2k inputs ending there, so nine
// steps cover 512. Two buffers alternate because a thread reads slot t - offset, which its owner
// would otherwise be overwriting. cur is private to each thread, but all flip it in the same step
// and so agree on the buffer.
TEST(GeneratorShapes, BlockScanWithBarriers) {
  REQUIRE_NVRTC();
  auto m = load_cuda(R"(
extern "C" __global__ void inclusive_scan(const int* __restrict__ in, int* __restrict__ out) {
  __shared__ int buf[2][512];
  int t = threadIdx.x, cur = 0;
  buf[0][t] = in[blockIdx.x * 512 + t];
  __syncthreads();
  for (int offset = 1; offset < 512; offset <<= 1) {
    buf[cur ^ 1][t] = buf[cur][t] + (t >= offset ? buf[cur][t - offset] : 0);
    cur ^= 1;
    __syncthreads();
  }
  out[blockIdx.x * 512 + t] = buf[cur][t];
})");
  const int blocks = 3;
  std::vector<int> in(blocks * 512), out(in.size(), 0);
  // Values from -6 to 6 make the running sum rise and fall. As 512 is no multiple of 13, the
  // blocks start at different points of the pattern.
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int>(i * 7 % 13) - 6;
  ASSERT_TRUE(run(*m->find("inclusive_scan"), grid1d(blocks, 512), in.data(), out.data()).ok());
  for (int b = 0; b < blocks; ++b) {
    // Restarts for every block, as the kernel does not carry sums across its 512 elements.
    int sum = 0;
    for (int t = 0; t < 512; ++t) {
      sum += in[b * 512 + t];
      ASSERT_EQ(out[b * 512 + t], sum) << "block " << b << " thread " << t;
    }
  }
}

// All 16384 threads update the same count, max_index and ticket, and 1024 of them share each bin,
// so an update lost between threads or blocks would show in the totals.
TEST(GeneratorShapes, FloatAndDoubleAtomicsFromManyBlocks) {
  REQUIRE_NVRTC();
  auto m = load_cuda(R"(
extern "C" __global__ void accumulate(const double* __restrict__ x, float* count, double* bins,
                                      int* max_index, unsigned* ticket) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  atomicAdd(count, 1.0f);
  atomicAdd(&bins[i % 16], x[i]);
  atomicMax(max_index, i);
  atomicAdd(ticket, 1u);
})");
  const int blocks = 64, threads = 256, n = blocks * threads;
  std::vector<double> x(n);
  for (int i = 0; i < n; ++i) x[i] = std::sin(0.001 * i);
  float count = 0;
  std::vector<double> bins(16, 0.0);
  int max_index = -1;
  unsigned ticket = 0;
  ASSERT_TRUE(run(*m->find("accumulate"), grid1d(blocks, threads), x.data(), &count, bins.data(),
                  &max_index, &ticket)
                  .ok());
  // Adding 1.0f is exact up to 2^24, so 16384 can be compared for equality.
  EXPECT_EQ(count, static_cast<float>(n));
  EXPECT_EQ(max_index, n - 1);
  EXPECT_EQ(ticket, static_cast<unsigned>(n));
  for (int b = 0; b < 16; ++b) {
    double ref = 0;
    for (int i = b; i < n; i += 16) ref += x[i];
    // Atomic additions reach a bin in no fixed order, so the last bits of a double sum may differ
    // from the loop's.
    EXPECT_NEAR(bins[b], ref, 1e-9) << "bin " << b;
  }
}

TEST(GeneratorShapes, HalfPrecisionComplexMultiply) {
  REQUIRE_NVRTC();
  auto m = load_cuda(R"(
#include <cuda_fp16.h>
typedef long long I64;
typedef __half2 cplx;
__device__ __forceinline__ cplx cmk(__half r, __half i){cplx z;z.x=r;z.y=i;return z;}
extern "C" __global__ void __launch_bounds__(256) cmul_kernel(const cplx* __restrict__ a,
    const cplx* __restrict__ b, cplx* __restrict__ out, const float2* __restrict__ f, __half2* __restrict__ conv, I64 n) {
  I64 i = (I64)blockIdx.x * 256 + threadIdx.x;
  if (i >= n) return;
  cplx x = a[i], y = b[i];
  cplx re = __hsub2(__hmul2(__half2half2(x.x), y), __hmul2(__half2half2(x.y), __lowhigh2highlow(y)));
  out[i] = cmk(__low2half(re), __hadd(__hmul(x.x, y.y), __hmul(x.y, y.x)));
  conv[i] = __floats2half2_rn(f[i].x, f[i].y);
})");
  const int n = 1000;
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> d(-4.0f, 4.0f);
  // Interleaved real and imaginary parts: 2 * n host values are the n two-element vectors the
  // kernel indexes.
  std::vector<_Float16> a(2 * n), b(2 * n), out(2 * n), conv(2 * n);
  std::vector<float> f(2 * n);
  // f cycles through three ranges: up to 1.2e5 in size, beyond half's largest finite value of
  // 65504; up to 4e-5, below its smallest normal value; and ordinary numbers.
  for (int i = 0; i < 2 * n; ++i) {
    a[i] = static_cast<_Float16>(d(rng));
    b[i] = static_cast<_Float16>(d(rng));
    // values near half's rounding boundaries and beyond its range
    f[i] = i % 3 == 0 ? d(rng) * 3e4f : (i % 3 == 1 ? d(rng) * 1e-5f : d(rng));
  }
  // The kernel declares n as a 64-bit integer, so the argument must have that width; an int would
  // be half as wide.
  const long long count = n;
  ASSERT_TRUE(run(*m->find("cmul_kernel"), grid1d((n + 255) / 256, 256), a.data(), b.data(),
                  out.data(), f.data(), conv.data(), count)
                  .ok());
  // Compares representations instead of values, so that a zero of the wrong sign counts as a
  // difference.
  auto bits = [](_Float16 h) {
    std::uint16_t u;
    std::memcpy(&u, &h, 2);
    return u;
  };
  for (int i = 0; i < n; ++i) {
    const _Float16 ar = a[2 * i], ai = a[2 * i + 1], br = b[2 * i], bi = b[2 * i + 1];
    // Each product is rounded to half before the subtraction or addition, as the kernel's separate
    // multiply and add do. Keeping more precision in between would change the last bit for some
    // inputs.
    const _Float16 p1 = static_cast<_Float16>(ar * br), p2 = static_cast<_Float16>(ai * bi);
    const _Float16 q1 = static_cast<_Float16>(ar * bi), q2 = static_cast<_Float16>(ai * br);
    EXPECT_EQ(bits(out[2 * i]), bits(static_cast<_Float16>(p1 - p2))) << i;
    EXPECT_EQ(bits(out[2 * i + 1]), bits(static_cast<_Float16>(q1 + q2))) << i;
    EXPECT_EQ(bits(conv[2 * i]), bits(static_cast<_Float16>(f[2 * i]))) << f[2 * i];
    EXPECT_EQ(bits(conv[2 * i + 1]), bits(static_cast<_Float16>(f[2 * i + 1]))) << f[2 * i + 1];
  }
}

// Each step folds the upper half onto the lower: s[0] takes s[512], then s[256], down to s[1]. The
// barrier after a step keeps the next from reading a slot before its sum is stored.
TEST(GeneratorShapes, ThousandTwentyFourThreadBlock) {
  REQUIRE_NVRTC();
  auto m = load_cuda(R"(
extern "C" __global__ void __launch_bounds__(1024) tree_sum(const double* __restrict__ x,
                                                             double* __restrict__ out) {
  __shared__ double s[1024];
  s[threadIdx.x] = x[blockIdx.x * 1024 + threadIdx.x];
  __syncthreads();
  for (int half = 512; half > 0; half >>= 1) {  // ten barriers
    if (threadIdx.x < half) s[threadIdx.x] += s[threadIdx.x + half];
    __syncthreads();
  }
  if (threadIdx.x == 0) out[blockIdx.x] = s[0];
})");
  const int blocks = 4;
  std::vector<double> x(blocks * 1024), out(blocks, 0.0);
  // Multiples of 0.25 up to 24 keep a block's sum at or below 24576, so the tree order and the
  // loop order give the same double.
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>(i % 97) * 0.25;
  ASSERT_TRUE(run(*m->find("tree_sum"), grid1d(blocks, 1024), x.data(), out.data()).ok());
  for (int b = 0; b < blocks; ++b) {
    double ref = 0;
    for (int i = 0; i < 1024; ++i) ref += x[b * 1024 + i];
    EXPECT_EQ(out[b], ref) << "block " << b;  // all partial sums are exact in double
  }
}

TEST(GeneratorShapes, DynamicSharedMemoryAbove48KiB) {
  REQUIRE_NVRTC();
  auto m = load_cuda(R"(
extern __shared__ float as_float[];  // the same memory as the kernel's view below
__device__ float first_float() { return as_float[0]; }
extern "C" __global__ void reverse_block(const double* __restrict__ in, double* __restrict__ out,
                                         int per_thread, float* __restrict__ probe) {
  extern __shared__ __align__(16) double buf[];
  const int n = per_thread * blockDim.x;
  for (int k = 0; k < per_thread; ++k) {
    const int j = k * blockDim.x + threadIdx.x;
    buf[j] = in[blockIdx.x * n + j];
  }
  __syncthreads();
  for (int k = 0; k < per_thread; ++k) {
    const int j = k * blockDim.x + threadIdx.x;
    out[blockIdx.x * n + j] = buf[n - 1 - j];
  }
  if (threadIdx.x == 0) probe[blockIdx.x] = first_float();
})");
  const Kernel& k = *m->find("reverse_block");
  const int threads = 256, per_thread = 32, n = threads * per_thread, blocks = 3;
  const std::size_t bytes = n * sizeof(double);  // 64 KiB
  std::vector<double> in(blocks * n), out(blocks * n, 0.0);
  std::vector<float> probe(blocks, 0.0f);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = 0.5 * static_cast<double>(i);
  // Has to come before the limit is raised, since the same launch succeeds afterwards.
  Outcome refused =
      run(k, grid1d(blocks, threads, bytes), in.data(), out.data(), per_thread, probe.data());
  EXPECT_EQ(refused.status, Status::invalid_value) << "above 48 KiB needs the opt-in attribute";
  ASSERT_TRUE(k.set_max_dynamic_shared(bytes).ok());
  ASSERT_TRUE(
      run(k, grid1d(blocks, threads, bytes), in.data(), out.data(), per_thread, probe.data()).ok());
  for (int b = 0; b < blocks; ++b) {
    // Reversal stays inside a block of n = 8192 elements: output 0 of a block is its input 8191.
    for (int j = 0; j < n; ++j) ASSERT_EQ(out[b * n + j], in[b * n + n - 1 - j]);
    float expected;
    // The kernel's float view begins at buf[0], which holds in[b * n], so the probe must equal the
    // first four bytes of that double.
    std::memcpy(&expected, &in[b * n], sizeof expected);
    // Compared as bytes, because a piece of a double read as a float could be a NaN, which never
    // equals itself.
    EXPECT_EQ(std::memcmp(&probe[b], &expected, sizeof expected), 0) << "views alias";
  }
  // One byte above the device's opt-in limit must be refused, so raising the limit has a ceiling.
  EXPECT_EQ(k.set_max_dynamic_shared(device_limits().shared_per_block_optin + 1).status,
            Status::invalid_value);
}

}  // namespace
}  // namespace wispen::kernel_exec::testing
