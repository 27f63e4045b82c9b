// Results the GPU defines where a plain host compile would differ or trap: saturating
// float-to-integer conversions, integer division by zero, the bit intrinsics at their edges,
// exact sinpi/cospi, half-precision rounding, and the lane rules of warp shuffles and votes.
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "kernel_exec/host_compiler.h"
#include "kernel_test_support.h"

namespace wispen::kernel_exec::testing {
namespace {

// Holds one CUDA source with six kernels, and each test below launches one of them and compares
// its output with results worked out on the host. The source is compiled and loaded once, on first
// use, and the module is then shared by the tests through semantics(). Kernel arguments are plain
// pointers into host vectors, so a launch writes straight into the vectors the test inspects.
// Thread i handles input element i, which means the grid must have exactly as many threads as
// there are elements. A test has to pass REQUIRE_NVRTC before it touches the module.
const char* kSemantics = R"(
#include <cuda_fp16.h>
extern "C" __global__ void conversions(const float* f, int* as_int, unsigned* as_uint,
                                       long long* as_ll, int* rn, int* rd, unsigned* urn) {
  int i = threadIdx.x;
  as_int[i] = (int)f[i];
  as_uint[i] = (unsigned)f[i];
  as_ll[i] = (long long)(double)f[i];
  rn[i] = __float2int_rn(f[i]);
  rd[i] = __float2int_rd(f[i]);
  urn[i] = __float2uint_rn(f[i]);
}
extern "C" __global__ void divisions(const int* a, const int* b, int* q, int* r,
                                     const unsigned* ua, const unsigned* ub, unsigned* uq,
                                     unsigned* ur, const long long* la, const long long* lb,
                                     long long* lq) {
  int i = threadIdx.x;
  q[i] = a[i] / b[i];
  r[i] = a[i] % b[i];
  uq[i] = ua[i] / ub[i];
  ur[i] = ua[i] % ub[i];
  lq[i] = la[i] / lb[i];
}
extern "C" __global__ void intrinsics(const unsigned* x, int* out) {
  int i = threadIdx.x;
  out[5 * i] = (int)__brev(x[i]);
  out[5 * i + 1] = __popc(x[i]);
  out[5 * i + 2] = __clz((int)x[i]);
  out[5 * i + 3] = __ffs((int)x[i]);
  out[5 * i + 4] = __clzll((long long)x[i]);
}
extern "C" __global__ void pi_functions(const double* x, double* s, double* c, float* sf) {
  int i = threadIdx.x;
  sincospi(x[i], &s[i], &c[i]);
  sf[i] = sinpif((float)x[i]);
}
extern "C" __global__ void half_round_trip(const unsigned short* bits, float* as_float,
                                           unsigned short* back, const float* f,
                                           unsigned short* from_float) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  as_float[i] = __half2float(__ushort_as_half(bits[i]));
  back[i] = __half_as_ushort(__float2half_rn(as_float[i]));
  from_float[i] = __half_as_ushort(__float2half_rn(f[i]));
}
extern "C" __global__ void warp_lanes(const int* v, int* up, int* down, int* idx, int* xr,
                                      unsigned* ballot, int* all, int* any) {
  int i = threadIdx.x, p = v[i];
  up[i] = __shfl_up_sync(0xffffffffu, p, 3, 8);
  down[i] = __shfl_down_sync(0xffffffffu, p, 2, 16);
  idx[i] = __shfl_sync(0xffffffffu, p, 37);
  xr[i] = __shfl_xor_sync(0xffffffffu, p, 4, 8);
  ballot[i] = __ballot_sync(0xffffffffu, p & 1);
  all[i] = __all_sync(0xffffffffu, p > 0);
  any[i] = __any_sync(0xffffffffu, p > 40);
  __syncwarp();
}
)";

// The function-local static compiles on the first call only. load_cuda throws on failure, which
// leaves the static uninitialised, so the next test tries again and fails with its own message.
std::shared_ptr<Module>& semantics() {
  static std::shared_ptr<Module> m = load_cuda(kSemantics);
  return m;
}

TEST(GpuSemantics, FloatToIntegerConversionsSaturate) {
  REQUIRE_NVRTC();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The last value is 2^32 - 256, the largest float below 2^32: it fits an unsigned exactly but is
  // far above INT_MAX, so it separates the signed limit from the unsigned one.
  const std::vector<float> f = {nan, 1e20f, -1e20f, -3.5f, 3e9f, 2.5f, -2.5f, 4294967040.0f};
  const int n = static_cast<int>(f.size());
  std::vector<int> as_int(n), rn(n), rd(n);
  std::vector<unsigned> as_uint(n), urn(n);
  std::vector<long long> as_ll(n);
  ASSERT_TRUE(run(*semantics()->find("conversions"), grid1d(1, n), f.data(), as_int.data(),
                  as_uint.data(), as_ll.data(), rn.data(), rd.data(), urn.data())
                  .ok());
  const int imax = INT_MAX, imin = INT_MIN;
  // Plain casts truncate toward zero (-3.5 gives -3), NaN gives 0, and values out of range clamp
  // to the nearer limit.
  const std::vector<int> int_rz = {0, imax, imin, -3, imax, 2, -2, imax};
  // Ties go to the even neighbour: -3.5 becomes -4, while 2.5 and -2.5 become 2 and -2.
  EXPECT_EQ(rn, (std::vector<int>{0, imax, imin, -4, imax, 2, -2, imax}));
  // Rounding down differs from rounding to nearest at -2.5 alone, which becomes -3 here.
  EXPECT_EQ(rd, (std::vector<int>{0, imax, imin, -4, imax, 2, -3, imax}));
  // Every negative input clamps to 0 instead of wrapping around.
  EXPECT_EQ(urn, (std::vector<unsigned>{0, UINT_MAX, 0, 0, 3000000000u, 2, 0, 4294967040u}));
  // The skip stands after the checks of the explicit rounding intrinsics, so those still run under
  // any host compiler; only the three cast results depend on clang.
  if (host_compiler().find("clang") == std::string::npos)
    GTEST_SKIP() << "plain casts saturate only when the host compiler is clang++";
  EXPECT_EQ(as_int, int_rz);
  EXPECT_EQ(as_uint, (std::vector<unsigned>{0, UINT_MAX, 0, 0, 3000000000u, 2, 0, 4294967040u}));
  EXPECT_EQ(as_ll, (std::vector<long long>{0, LLONG_MAX, LLONG_MIN, -3, 3000000000ll, 2, -2,
                                           4294967040ll}));
}

TEST(GpuSemantics, IntegerDivisionByZeroDoesNotTrap) {
  REQUIRE_NVRTC();
  // The INT_MIN / -1 pair is here because its true quotient, 2^31, does not fit an int and traps
  // on x86 just as a zero divisor does.
  const std::vector<int> a = {7, -7, INT_MIN, INT_MIN, 9}, b = {0, 0, -1, 0, 4};
  const std::vector<unsigned> ua = {7, 0, 5, 9, 9}, ub = {0, 0, 0, 2, 4};
  const std::vector<long long> la = {7, -7, LLONG_MIN, 5, 9}, lb = {0, 0, -1, 0, 4};
  std::vector<int> q(5), r(5);
  std::vector<unsigned> uq(5), ur(5);
  std::vector<long long> lq(5);
  ASSERT_TRUE(run(*semantics()->find("divisions"), grid1d(1, 5), a.data(), b.data(), q.data(),
                  r.data(), ua.data(), ub.data(), uq.data(), ur.data(), la.data(), lb.data(),
                  lq.data())
                  .ok());
  // A zero divisor gives a quotient with all bits set, negated when the dividend is negative: 7 /
  // 0 is -1, while -7 / 0 and INT_MIN / 0 are 1. INT_MIN / -1 wraps back to INT_MIN.
  EXPECT_EQ(q, (std::vector<int>{-1, 1, INT_MIN, 1, 2}));
  // The remainder by zero is the dividend itself, and INT_MIN % -1 is 0.
  EXPECT_EQ(r, (std::vector<int>{7, -7, 0, INT_MIN, 1}));
  EXPECT_EQ(uq, (std::vector<unsigned>{UINT_MAX, UINT_MAX, UINT_MAX, 4, 2}));
  EXPECT_EQ(ur, (std::vector<unsigned>{7, 0, 5, 1, 1}));
  EXPECT_EQ(lq, (std::vector<long long>{-1, 1, LLONG_MIN, -1, 2}));
}

TEST(GpuSemantics, BitIntrinsicsAtTheirEdges) {
  REQUIRE_NVRTC();
  const std::vector<unsigned> x = {0, 1, 8, 0x80000000u, 0xffffffffu, 0x00f0f0f1u};
  std::vector<int> out(5 * x.size());
  ASSERT_TRUE(
      run(*semantics()->find("intrinsics"), grid1d(1, x.size()), x.data(), out.data()).ok());
  // Five results per input, in the order the kernel stores them: __brev, __popc, __clz, __ffs,
  // __clzll. The unsigned input is zero-extended to 64 bits, so __clzll is __clz plus 32
  // throughout; all ones gives 0 and 32. The last input, 0x00f0f0f1, has 4 + 4 + 5 = 13 set bits
  // and 8 leading zeros.
  const std::vector<int> expected = {0,
                                     0,
                                     32,
                                     0,
                                     64,  // zero: __clz 32, __ffs 0, __clzll 64
                                     INT_MIN,
                                     1,
                                     31,
                                     1,
                                     63,  // 1
                                     0x10000000,
                                     1,
                                     28,
                                     4,
                                     60,  // 8
                                     1,
                                     1,
                                     0,
                                     32,
                                     32,  // 0x80000000
                                     -1,
                                     32,
                                     0,
                                     1,
                                     32,  // all ones
                                     static_cast<int>(0x8f0f0f00u),
                                     13,
                                     8,
                                     1,
                                     40};
  EXPECT_EQ(out, expected);
}

TEST(GpuSemantics, SinpiAndCospiAreExactAtIntegersAndHalves) {
  REQUIRE_NVRTC();
  // 1e6 + 0.5 is exact in both double and float, so even this large argument must give exact
  // results.
  const std::vector<double> x = {0.0, 0.5, 1.0, 1.5, -2.0, 2.5, 1e6 + 0.5, 0.25, 1.0 / 3.0};
  const int n = static_cast<int>(x.size());
  std::vector<double> s(n), c(n);
  std::vector<float> sf(n);
  ASSERT_TRUE(
      run(*semantics()->find("pi_functions"), grid1d(1, n), x.data(), s.data(), c.data(), sf.data())
          .ok());
  const double pi = 3.14159265358979323846;
  for (int i = 0; i < n; ++i) {
    // Both functions have period 2, so reducing first keeps the reference's own argument small and
    // its error within the tolerance.
    const double two = std::fmod(x[i], 2.0);
    // True when 2x is an odd integer: for 2.5, 2x is 5 and the remainder by 2 is 1.
    const bool half = std::fmod(x[i] * 2.0, 2.0) != 0.0 && std::floor(2.0 * x[i]) == 2.0 * x[i];
    if (x[i] == std::floor(x[i])) {
      // Compared exactly, not with std::sin(pi * x), because pi is rounded in double and std::sin
      // of it is about 1.2e-16, not 0. The sign of a zero is not checked, as 0.0 equals -0.0.
      EXPECT_EQ(s[i], 0.0) << x[i];
      EXPECT_EQ(std::fabs(c[i]), 1.0) << x[i];
    } else if (half) {
      EXPECT_EQ(std::fabs(s[i]), 1.0) << x[i];
      EXPECT_EQ(c[i], 0.0) << x[i];
    } else {
      EXPECT_NEAR(s[i], std::sin(pi * two), 1e-15) << x[i];
      EXPECT_NEAR(c[i], std::cos(pi * two), 1e-15) << x[i];
    }
    EXPECT_NEAR(sf[i], s[i], 1e-7) << x[i];
  }
}

TEST(GpuSemantics, HalfConversionsRoundToNearestEven) {
  REQUIRE_NVRTC();
  // One element for each 16-bit pattern, so the half-to-float direction is tested exhaustively.
  const int n = 65536;
  std::vector<unsigned short> bits(n), back(n), from_float(n);
  std::vector<float> as_float(n), f(n);
  std::mt19937 rng(9);
  std::uniform_int_distribution<std::uint32_t> any;
  for (int i = 0; i < n; ++i) {
    bits[i] = static_cast<unsigned short>(i);
    // random floats in and around half's range, subnormals and halfway points included
    std::uint32_t u = any(rng);
    // Keeps the random sign and mantissa and forces the biased exponent into 100..159, that is
    // 2^-27 up to 2^32. Half's smallest subnormal is 2^-24 and its largest value 65504, so the
    // inputs underflow, overflow and hit everything between, but are never NaN or infinite.
    u = (u & 0x807fffffu) | ((100u + (u >> 23) % 60u) << 23);
    if (i % 7 == 0) u = (u & 0xffffe000u) | 0x1000u;  // exactly halfway between two halves
    std::memcpy(&f[i], &u, 4);
  }
  // 256 blocks of 256 threads give the 65536 indices, which the kernel rebuilds from blockIdx and
  // threadIdx.
  ASSERT_TRUE(run(*semantics()->find("half_round_trip"), grid1d(n / 256, 256), bits.data(),
                  as_float.data(), back.data(), f.data(), from_float.data())
                  .ok());
  for (int i = 0; i < n; ++i) {
    _Float16 h;
    std::memcpy(&h, &bits[i], 2);
    const float ref = static_cast<float>(h);
    // NaN patterns leave the loop early because their sign and payload are not preserved, so the
    // bitwise comparisons below would fail for them.
    if (std::isnan(ref)) {
      ASSERT_TRUE(std::isnan(as_float[i])) << i;
      ASSERT_EQ(back[i], 0x7fff) << i;  // the GPU's canonical NaN
      continue;
    }
    // Comparing bytes rather than values also tells -0.0 from 0.0.
    ASSERT_EQ(std::memcmp(&as_float[i], &ref, 4), 0) << "half bits " << i;
    ASSERT_EQ(back[i], bits[i]) << i;
    // The host compiler's own conversion is the reference. For a tie such as 1 + 2^-11, halfway
    // between 1 and 1 + 2^-10, it picks 1, whose last mantissa bit is even.
    const _Float16 rounded = static_cast<_Float16>(f[i]);
    std::uint16_t expected;
    std::memcpy(&expected, &rounded, 2);
    ASSERT_EQ(from_float[i], expected) << "float " << f[i];
  }
}

TEST(GpuSemantics, ShuffleAndVoteLaneRules) {
  REQUIRE_NVRTC();
  const int n = 48;  // the second warp has only 16 lanes
  std::vector<int> v(n), up(n), down(n), idx(n), xr(n), all(n), any(n);
  std::vector<unsigned> ballot(n);
  for (int i = 0; i < n; ++i) v[i] = i + 1;
  ASSERT_TRUE(run(*semantics()->find("warp_lanes"), grid1d(1, n), v.data(), up.data(), down.data(),
                  idx.data(), xr.data(), ballot.data(), all.data(), any.data())
                  .ok());
  for (int i = 0; i < n; ++i) {
    const int lane = i % 32, warp = i / 32, base = warp * 32;
    const int lanes = warp == 0 ? 32 : 16;
    // Shifts stay inside groups of 8 lanes, and a lane whose source would fall outside its group
    // keeps its own value: lane 11 reads lane 8, but lanes 8 to 10 read themselves.
    const int up_src = lane % 8 >= 3 ? lane - 3 : lane;
    // Here the groups have 16 lanes: lane 13 reads lane 15, while lanes 14 and 15 keep their own
    // value.
    const int down_src = lane % 16 + 2 < 16 ? lane + 2 : lane;
    const int xor_src = lane ^ 4;
    EXPECT_EQ(up[i], v[base + up_src]) << i;
    EXPECT_EQ(down[i], down_src < lanes ? v[base + down_src] : v[i]) << i;
    EXPECT_EQ(idx[i], v[base + 37 % 32]) << i;  // source lane taken modulo the width
    EXPECT_EQ(xr[i], v[base + xor_src]) << i;
    // Lanes that do not exist leave their bit clear although the kernel passes a full mask, so the
    // full warp yields 0x55555555 and the half-filled one 0x5555.
    unsigned odd = 0;
    for (int l = 0; l < lanes; ++l)
      if (v[base + l] & 1) odd |= 1u << l;
    EXPECT_EQ(ballot[i], odd) << i;
    EXPECT_EQ(all[i], 1) << i;
    // The first warp holds 1 to 32 and the second 33 to 48, so only the second has a value above
    // 40; a vote that leaked across warps would show here.
    EXPECT_EQ(any[i], warp == 1 ? 1 : 0) << i;
  }
}

}  // namespace
}  // namespace wispen::kernel_exec::testing
