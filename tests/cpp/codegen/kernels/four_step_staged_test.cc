// The four-step pass kernels and the staged Bluestein kernels: their lines and contracts (grids
// over the other dimension and over M or K, padded tile bytes), refused shapes, and, on the CPU
// executor, the two passes against the CPU engine for powers of two, odd factors and 7-smooth
// lengths, T from 1 to 16, with and without the float4 path, full and half storage, forward
// then inverse back to the input; then the staged route chained as the drivers run it (bgpre,
// pass 0, pass 1, bgmul, inverse pass 0 and 1, bgpost on one stream) for complex rows, real
// rows and Hermitian spectra, with n1, n2 from four_step_split and T and threads by the tile
// rules; and two chunked launches equal to one.
#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "codegen/cuda_backend.h"
#include "codegen/kernels/bluestein_mul_kernel.h"
#include "codegen/kernels/bluestein_post_kernel.h"
#include "codegen/kernels/bluestein_pre_kernel.h"
#include "codegen/kernels/bluestein_tables.h"
#include "codegen/kernels/fft_radix_plan.h"
#include "codegen/kernels/fft_rsp_pass_kernel.h"
#include "codegen/kernels/kernel_harness.h"
#include "codegen/kernels/text_search.h"
#include "common/checks.h"
#include "cuda/standin.h"
#include "cuda_like/ops/twiddle_tables.h"
#include "cuda_like/routes.h"
#include "engine/fft/batch.h"
#include "engine/fft/bluestein.h"
#include "engine/rfft/batch.h"

namespace wispen::codegen {
namespace {

using test::DeviceBytes;
using test::has;

// Bytes of one complex value in arithmetic precision. Callers pass double or float; sizes in
// storage precision come from test::real_bytes, since half has no case of its own here.
int elem(Precision p) {
  return p == Precision::kDouble ? 16 : 8;
}

// Shared bytes of a padded tile of T transforms of length L. RSP puts value i at i + (i >> 4), so
// the last of t values sits at t - 1 + (t - 1) / 16 and the size is one more: T 16 and L 64 in
// float give 8 * (1024 + 63 + 1) = 8704.
unsigned tile_bytes(int T, int L, Precision p) {
  const int t = T * L;
  return static_cast<unsigned>(elem(p) * (t + (t - 1) / 16 + 1));
}

// The drivers' tile width: the largest of 16, 8, 4, 2 that divides the other dimension, does not
// exceed it and whose tile fits half the budget, else 1.
int tile_T(int O, int L, Precision p, unsigned budget) {
  // Widest first, so the first fit is the answer. For 256 = 16 x 16 in double with a budget of
  // 3000, T 16 needs 4352 bytes and T 8 needs 2176, both over 1500; T 4 needs 1088 and is taken.
  // An odd O ends at 1 whatever the budget.
  for (const int T : {16, 8, 4, 2}) {
    if (O % T == 0 && T <= O && tile_bytes(T, L, p) <= budget / 2) return T;
  }
  return 1;
}

// The drivers' threads: T * L / 8 (double) or / 16 (float), clamped to 128..1024.
int tile_threads(int T, int L, Precision p) {
  // The clamp acts at both ends: T 16 with L 64 in float gives 64 and is raised to 128, T 16 with
  // L 1024 in double gives 2048 and is cut to 1024.
  return std::clamp(T * L / (p == Precision::kDouble ? 8 : 16), 128, 1024);
}

struct Passes {
  GeneratedKernel p0, p1;
  // T0 divides n1 and T1 divides n2, because each pass tiles over the dimension it does not
  // transform.
  int T0 = 0, T1 = 0;
};

// Pass 0 transforms length n2 with tiles across n1, and pass 1 length n1 with tiles across n2, so
// the factors swap between the two calls. io is the storage of x and out; the scratch between the
// passes holds prec.
Passes four_step(int n, int n1, int n2, Precision prec, bool inverse, Precision io,
                 unsigned budget) {
  Passes p;
  p.T0 = tile_T(n1, n2, prec, budget);
  p.T1 = tile_T(n2, n1, prec, budget);
  p.p0 = gen_fft_rsp_pass_kernel(n, n1, n2, 0, p.T0, tile_threads(p.T0, n2, prec), prec,
                                 cuda_backend(), inverse, io);
  p.p1 = gen_fft_rsp_pass_kernel(n, n1, n2, 1, p.T1, tile_threads(p.T1, n1, prec), prec,
                                 cuda_backend(), inverse, io);
  return p;
}

TEST(FourStepPass, LinesAndContracts) {
  const Backend& d = cuda_backend();
  // 4096 float as 64 x 64, T 16: the float4 path on both passes.
  const GeneratedKernel a0 = gen_fft_rsp_pass_kernel(4096, 64, 64, 0, 16, 128, Precision::kFloat, d,
                                                     true, Precision::kFloat);
  EXPECT_TRUE(has(a0.source,
                  "#define TPF 128\n#ifndef RSP\n#define RSP(i) ((i) + ((i) >> 4))\n"
                  "#endif\n"));
  // The factor 1 / n belongs to pass 1; a scale in pass 0 as well would divide by n twice.
  EXPECT_FALSE(has(a0.source, "INVSC"));
  // A tile of 16 columns is 8 float4 pairs, so thread 9 reads row 1, pair 1, which is columns t0 +
  // 2 and t0 + 3.
  EXPECT_TRUE(has(a0.source, "float4 q = ((const float4*)(xb + (I64)(i / 8) * 64 + t0))[i % 8];"));
  // The inverse negates imaginary parts as pass 0 loads, here, and as pass 1 stores, further down.
  EXPECT_TRUE(has(a0.source, "scb[RSP(sb)] = cmk(q.x, -q.y);"));
  // On the store side a column has 64 results, or 32 pairs: i 33 is column 1 with k2 2.
  EXPECT_TRUE(has(a0.source, "int k2 = 2 * (i % 32); int t = i / 32;"));
  EXPECT_TRUE(has(a0.source, "((float4*)(ob + (I64)(t0 + t) * 64))[k2 / 2] = q;"));
  // The batch row comes from blockIdx.y, so a block works on one tile of one row and the y grid
  // must equal the number of rows.
  EXPECT_TRUE(has(a0.source, "  I64 row = blockIdx.y;\n"));
  const GeneratedKernel a1 = gen_fft_rsp_pass_kernel(4096, 64, 64, 1, 16, 128, Precision::kFloat, d,
                                                     true, Precision::kFloat);
  EXPECT_TRUE(has(a1.source, "#define INVSC ((float)(1.0 / 4096))\n"));
  EXPECT_TRUE(has(a1.source,
                  "float4 q; q.x = va.x * INVSC; q.y = -va.y * INVSC; q.z = vb.x * "
                  "INVSC; q.w = -vb.y * INVSC;"));
  EXPECT_TRUE(has(a1.source, "((float4*)(ob + (I64)k1 * 64 + t0))[u2] = q;"));
  // Half storage, odd sizes: the scalar path, widening on load and rounding on store.
  const GeneratedKernel h0 = gen_fft_rsp_pass_kernel(225, 15, 15, 0, 1, 128, Precision::kFloat, d,
                                                     false, Precision::kHalf);
  // With T 1 the tile is a single column: i / 1 is the line and i % 1 is 0.
  EXPECT_TRUE(has(h0.source, "__half2 g = xb[(I64)(i / 1) * 15 + t0 + (i % 1)];"));
  EXPECT_TRUE(has(h0.source, "scb[RSP(i)] = cmk((float)g.x, (float)g.y);"));
  EXPECT_TRUE(has(h0.source, "ob[(I64)(t0 + t) * 15 + k2] = "));
  // Pass 1 rounds to half where pass 0 above widened from it: the storage type matters just at the
  // two outer ends of the pair.
  const GeneratedKernel h1 =
      gen_fft_rsp_pass_kernel(225, 15, 15, 1, 1, 128, Precision::kFloat, d, true, Precision::kHalf);
  EXPECT_TRUE(has(h1.source, "int k1 = i / 1; int t = i % 1;"));
  EXPECT_TRUE(has(h1.source, "ob[(I64)k1 * 15 + t0 + t] = __floats2half2_rn("));
  // The float4 path needs float arithmetic, float storage and an even tile, as one float4 is two
  // neighbouring columns. The four calls break this in turn with double, half storage, T 1 and T
  // 3.
  EXPECT_FALSE(
      rsp_pass_vector_path(4096, 64, 64, 0, 16, Precision::kDouble, d, Precision::kDouble));
  EXPECT_FALSE(rsp_pass_vector_path(4096, 64, 64, 0, 16, Precision::kFloat, d, Precision::kHalf));
  EXPECT_FALSE(rsp_pass_vector_path(4096, 64, 64, 0, 1, Precision::kFloat, d, Precision::kFloat));
  EXPECT_FALSE(rsp_pass_vector_path(216, 12, 18, 0, 3, Precision::kFloat, d, Precision::kFloat));
  // Contracts: grid (O / T, rows), padded tile bytes.
  struct Row {
    int n, n1, n2, pass, T, threads;
    Precision prec;
    std::uint32_t gx, shared;
  };
  // O is n1 in pass 0 and n2 in pass 1. For 216 in pass 1, 18 / 2 gives 9 blocks, and the tile has
  // 2 * 12 = 24 values, 23 / 16 = 1 of padding and 1 more.
  const Row rows[] = {
      {4096, 64, 64, 0, 16, 128, Precision::kFloat, 4, 8 * (1024 + 63 + 1)},
      {216, 12, 18, 1, 2, 128, Precision::kDouble, 9, 16 * (24 + 1 + 1)},
      {84, 7, 12, 0, 1, 128, Precision::kDouble, 7, 16 * (12 + 0 + 1)},
  };
  for (const Row& r : rows) {
    const LaunchContract c =
        gen_fft_rsp_pass_kernel(r.n, r.n1, r.n2, r.pass, r.T, r.threads, r.prec, d, false, r.prec)
            .launch;
    EXPECT_EQ(c.block, static_cast<unsigned>(r.threads));
    // The x grid follows from the shape and the y grid from the row count, so the 5 rows show up
    // in grid_y alone.
    EXPECT_EQ(c.grid_x(5), r.gx);
    EXPECT_EQ(c.grid_y(5), 5u);
    EXPECT_EQ(c.shared_bytes, r.shared);
    EXPECT_EQ(c.params, (std::vector<std::string>{"x", "out", "tw", "nrows"}));
  }
  EXPECT_EQ(tile_threads(16, 64, Precision::kFloat), 128);
  EXPECT_EQ(tile_threads(16, 1024, Precision::kDouble), 1024);
  // Refused: n != n1 * n2, T not dividing the other dimension, threads outside 1..1024.
  EXPECT_THROW(gen_fft_rsp_pass_kernel(100, 7, 12, 0, 1, 128, Precision::kFloat, d, false,
                                       Precision::kFloat),
               std::logic_error);
  // For 84 = 7 x 12, pass 0 tiles across 7, which 2 does not divide, and pass 1 below tiles across
  // 12, which 8 does not divide.
  EXPECT_THROW(
      gen_fft_rsp_pass_kernel(84, 7, 12, 0, 2, 128, Precision::kFloat, d, false, Precision::kFloat),
      std::logic_error);
  EXPECT_THROW(
      gen_fft_rsp_pass_kernel(84, 7, 12, 1, 8, 128, Precision::kFloat, d, false, Precision::kFloat),
      std::logic_error);
  // Both counts lie one step outside the range. T 4 divides 12, so it is the thread count that is
  // refused.
  for (const int threads : {0, 1025}) {
    EXPECT_THROW(gen_fft_rsp_pass_kernel(84, 7, 12, 1, 4, threads, Precision::kFloat, d, false,
                                         Precision::kFloat),
                 std::logic_error);
  }
}

TEST(StagedBluestein, LinesAndContracts) {
  const Backend& d = cuda_backend();
  // Kind 0 is complex rows, 1 real rows, 2 Hermitian spectra. A thread handles one value, 256 to a
  // block, so a length that is not a multiple of 256 leaves spare threads, which the i >= 84 line
  // stops.
  const GeneratedKernel pre0 =
      gen_bluestein_pre_kernel(41, 84, Precision::kDouble, 0, d, Precision::kDouble);
  EXPECT_TRUE(has(pre0.source,
                  "  I64 i = (I64)blockIdx.x * 256 + threadIdx.x;\n"
                  "  if (i >= 84) return;\n  I64 row = blockIdx.y;\n"));
  EXPECT_TRUE(
      has(pre0.source, "cplx v = xb[i]; zz = cmul(cmk((double)v.x, (double)v.y), bch[i]);"));
  // The output stride is the padded length 84, not the 41 inputs, so the passes find whole rows of
  // M values.
  EXPECT_TRUE(has(pre0.source, "out[row * 84 + i] = zz;"));
  EXPECT_FALSE(has(pre0.source, "__launch_bounds__"));
  const GeneratedKernel pre1 =
      gen_bluestein_pre_kernel(106, 216, Precision::kFloat, 1, d, Precision::kHalf);
  EXPECT_TRUE(has(pre1.source, "const __half* __restrict__ x"));
  EXPECT_TRUE(has(pre1.source, "zz = cmul(cmk((float)xb[i], (float)0), bch[i]);"));
  const GeneratedKernel pre2 =
      gen_bluestein_pre_kernel(106, 216, Precision::kFloat, 2, d, Precision::kFloat);
  // A row holds bins 0 to 53, and the others follow from X[n - i] = conj(X[i]): i 60 takes bin 46
  // with its imaginary part negated.
  EXPECT_TRUE(has(pre2.source,
                  "if (i <= 53) { cplx v = xb[i]; xi = cmk((float)v.x, (float)v.y); "
                  "} else { cplx c = xb[106 - i]; xi = cmk((float)c.x, -(float)c.y); }"));
  // Bins 0 and 53 are their own mirror images in a spectrum of real samples, so their imaginary
  // parts must be zero; RouteOnTheExecutor puts junk there to check that it is ignored.
  EXPECT_TRUE(has(pre2.source, "if (i == 0 || i == 53) xi.y = (float)0;"));
  EXPECT_TRUE(has(pre2.source, "const DEV cplx* xb = x + row * 54;"));
  const GeneratedKernel mul = gen_bluestein_mul_kernel(216, Precision::kFloat, d);
  // Works in place on z, with one filter of M values shared by all rows.
  EXPECT_TRUE(has(mul.source, "z[row * 216 + i] = cmul(z[row * 216 + i], filt[i]);"));
  const GeneratedKernel post1 =
      gen_bluestein_post_kernel(106, 216, Precision::kFloat, 1, d, Precision::kFloat);
  // Real rows give 106 / 2 + 1 = 54 bins, so the guard and the output stride are 54 while z keeps
  // its stride of 216.
  EXPECT_TRUE(has(post1.source, "  if (i >= 54) return;\n"));
  EXPECT_TRUE(has(post1.source, "cplx r = cmul(z[row * 216 + i], bch[i]);"));
  EXPECT_TRUE(has(post1.source,
                  "out[row * 54 + i] = make_float2((float)(r.x * scale),(float)(r.y * scale));"));
  const GeneratedKernel post2 =
      gen_bluestein_post_kernel(106, 216, Precision::kFloat, 2, d, Precision::kHalf);
  EXPECT_TRUE(has(post2.source, "__half* __restrict__ out"));
  EXPECT_TRUE(has(post2.source, "__float2half_rn"));
  struct Row {
    const GeneratedKernel* k;
    std::uint32_t blocks;
    std::vector<std::string> params;
  };
  // The parameter order differs between the kernels: bgmul takes the filter before z. run_staged
  // passes arguments by position and must follow these lists.
  const Row rows[] = {
      {&pre0, 1, {"x", "out", "bch"}},
      {&mul, 1, {"filt", "z"}},
      {&post1, 1, {"z", "out", "bch", "scale"}},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.k->launch.block, 256u);
    EXPECT_EQ(r.k->launch.shared_bytes, 0u);
    EXPECT_EQ(r.k->launch.grid_x(3), r.blocks);
    EXPECT_EQ(r.k->launch.grid_y(3), 3u);
    EXPECT_EQ(r.k->launch.params, r.params);
  }
  // 2000 / 256 rounds up to 8 blocks. bgpost below covers the K outputs and not M, so it needs
  // fewer.
  EXPECT_EQ(gen_bluestein_mul_kernel(2000, Precision::kFloat, d).launch.grid_x(1), 8u);
  EXPECT_EQ(gen_bluestein_post_kernel(1000, 2000, Precision::kFloat, 1, d, Precision::kFloat)
                .launch.grid_x(1),
            2u);  // K = 501
  // The convolution needs M >= 2n - 1, which is 81 for n 41; with 80 the end of the circular
  // result would wrap onto its start.
  EXPECT_THROW(gen_bluestein_pre_kernel(41, 80, Precision::kFloat, 0, d, Precision::kFloat),
               std::logic_error);
  EXPECT_THROW(gen_bluestein_post_kernel(41, 80, Precision::kFloat, 0, d, Precision::kFloat),
               std::logic_error);
  // M 84 is long enough here, so it is kind 3 that is refused.
  EXPECT_THROW(gen_bluestein_pre_kernel(41, 84, Precision::kFloat, 3, d, Precision::kFloat),
               std::logic_error);
}

// The bound is relative to the largest reference value. Storage goes first, since a half result
// cannot meet the float bound whatever the arithmetic.
double tolerance(Precision compute, Precision storage) {
  if (storage == Precision::kHalf) return 5e-3;
  return compute == Precision::kDouble ? 1e-11 : 2e-5;
}

std::vector<std::complex<double>> twiddles(int n, Precision prec) {
  // The double passes get the full table. The float passes get a single zero element to fill the
  // tw position, so they must not depend on its contents.
  return prec == Precision::kDouble ? fft_twiddles_host(n, 0)
                                    : std::vector<std::complex<double>>(1);
}

// pass 0 (x -> z) then pass 1 (z -> out) for nrows rows; x and out may be the same block.
void run_passes(const Passes& p, int device, std::int64_t nrows, devptr_t x, devptr_t z,
                devptr_t out, devptr_t tw) {
  int rows = static_cast<int>(nrows);
  // x may be the same block as out because pass 0 has read all of x into z before pass 1 writes,
  // provided the launches run in order. z must be a separate block.
  test::run_kernel(device, p.p0, nrows, {&x, &z, &tw, &rows});
  test::run_kernel(device, p.p1, nrows, {&z, &out, &tw, &rows});
}

struct FourStepCase {
  int n;
  Precision prec, io;
  // Shared bytes that the split and the tile rule work with; tile_T lets a tile take half of it.
  unsigned budget;
  int n1, n2, T0, T1;  // what the split and tile rules must give
  bool vector;
  int device;
};

// Powers of two in both precisions, odd factors with half storage, T from 1 to 16.
const FourStepCase kFourStep[] = {
    {4096, Precision::kFloat, Precision::kFloat, 20000, 64, 64, 16, 16, true, test::kDevice86},
    {256, Precision::kDouble, Precision::kDouble, 3000, 16, 16, 4, 4, false, test::kDevice75},
    {225, Precision::kFloat, Precision::kHalf, 1000, 15, 15, 1, 1, false, test::kDevice86},
};

TEST(FourStepPass, BothPassesOnTheExecutor) {
  if (!test::nvrtc_present()) GTEST_SKIP() << "no NVRTC";
  const std::size_t runs = test::kSanitizerBuild ? 1 : std::size(kFourStep);
  for (std::size_t ci = 0; ci < runs; ++ci) {
    const FourStepCase& c = kFourStep[ci];
    SCOPED_TRACE("n " + std::to_string(c.n));
    // Stops if the split differs, since the kernels and the expected tile widths below are worked
    // out for these factors.
    const std::pair<int, int> split = four_step_split(c.n, c.prec, c.budget);
    ASSERT_EQ(split, std::make_pair(c.n1, c.n2));
    const Passes fwd = four_step(c.n, c.n1, c.n2, c.prec, false, c.io, c.budget);
    const Passes inv = four_step(c.n, c.n1, c.n2, c.prec, true, c.io, c.budget);
    // For 225 both dimensions are 15, which no even width divides, so T is 1; 4096 reaches 16
    // because its 8704 bytes fit half of 20000.
    EXPECT_EQ(fwd.T0, c.T0);
    EXPECT_EQ(fwd.T1, c.T1);
    EXPECT_EQ(rsp_pass_vector_path(c.n, c.n1, c.n2, 0, fwd.T0, c.prec, cuda_backend(), c.io),
              c.vector);
    test::select_device(c.device);
    for (const GeneratedKernel* k : {&fwd.p0, &fwd.p1, &inv.p0, &inv.p1}) {
      ASSERT_EQ(test::compile_problems(k->source), "");
    }
    for (const std::int64_t nrows : {std::int64_t{1}, std::int64_t{2}, std::int64_t{3}}) {
      const std::size_t count = static_cast<std::size_t>(nrows) * c.n;
      std::vector<std::complex<double>> x =
          test::random_complex(count, static_cast<std::uint32_t>(c.n + nrows));
      std::vector<std::complex<double>> ref(count);
      fft_batch_f64(x.data(), ref.data(), nrows, c.n, false);
      const std::size_t io_bytes = count * 2 * test::real_bytes(c.io);
      DeviceBytes dx(test::pack_complex(x, c.io));
      // The scratch holds arithmetic precision even with half storage, so its size uses elem(prec)
      // and not io_bytes. The 256 spare bytes here and in the output blocks show writes past the
      // last row.
      DeviceBytes dz(std::vector<unsigned char>(count * elem(c.prec) + 256, test::kSentinelByte));
      DeviceBytes dout(std::vector<unsigned char>(io_bytes + 256, test::kSentinelByte));
      DeviceBytes dback(std::vector<unsigned char>(io_bytes + 256, test::kSentinelByte));
      std::vector<std::complex<double>> tw_host = twiddles(c.n, c.prec);
      DeviceBytes dtw(test::pack_complex(tw_host, c.prec));
      run_passes(fwd, c.device, nrows, dx.ptr(), dz.ptr(), dout.ptr(), dtw.ptr());
      const auto raw = dout.read<unsigned char>(io_bytes + 256);
      const auto out = test::unpack_complex(raw, count, c.io);
      EXPECT_LE(test::max_abs_diff(out, ref, count),
                tolerance(c.prec, c.io) * test::max_abs(ref, count));
      EXPECT_TRUE(test::sentinel_kept(raw, io_bytes, raw.size()));
      // Pass 0 writes to the scratch, so an overrun there would not show in out and is checked
      // separately.
      EXPECT_TRUE(test::sentinel_kept(dz.read<unsigned char>(count * elem(c.prec) + 256),
                                      count * elem(c.prec), count * elem(c.prec) + 256));
      // The inverse reads the forward result straight from the device block, so no trip through
      // the host comes between, and the 1 / n in its pass 1 brings the values back to the size of
      // x.
      run_passes(inv, c.device, nrows, dout.ptr(), dz.ptr(), dback.ptr(), dtw.ptr());
      const auto back = test::unpack_complex(dback.read<unsigned char>(io_bytes), count, c.io);
      EXPECT_LE(test::max_abs_diff(back, x, count),
                tolerance(c.prec, c.io) * test::max_abs(x, count));
    }
  }
}

struct StagedCase {
  int n;
  Precision prec, io;
  // Selects the input form of bgpre and the output form of bgpost; the passes and bgmul do not
  // depend on it.
  int kind;
  // For M 216 in float, 1500 allows tiles up to 750 bytes: T 4 across 12 takes 616, and T 2 is the
  // widest that divides 18, so both passes have even tiles.
  unsigned budget;
  int device;
};

// Complex rows in double (M 84 = 7 x 12: T 1 and 4), real rows with half storage and Hermitian
// spectra (M 216 = 12 x 18, float4 passes), every Bluestein class: 41 prime, 106 even; the odd
// composite 177 runs in the single-kernel test.
const StagedCase kStaged[] = {
    {41, Precision::kDouble, Precision::kDouble, 0, 1000, test::kDevice86},
    {106, Precision::kFloat, Precision::kHalf, 1, 1500, test::kDevice75},
    {106, Precision::kFloat, Precision::kFloat, 2, 1500, test::kDevice86},
};

// One set serves the forward and the inverse transform alike, since the chirp, the filter and the
// scale handed over at launch carry the direction. fwd and inv are the two halves of the
// convolution, and both run in either direction.
struct StagedKernels {
  GeneratedKernel pre, mul, post;
  Passes fwd, inv;
};

StagedKernels staged(const StagedCase& c) {
  const int M = bluestein_length(c.n);
  const std::pair<int, int> s = four_step_split(M, c.prec, c.budget);
  // A first factor below 2 would leave no real pair of passes to chain.
  check_invariant(s.first >= 2, "staged test: the budget must split M");
  StagedKernels k;
  k.pre = gen_bluestein_pre_kernel(c.n, M, c.prec, c.kind, cuda_backend(), c.io);
  k.mul = gen_bluestein_mul_kernel(M, c.prec, cuda_backend());
  k.post = gen_bluestein_post_kernel(c.n, M, c.prec, c.kind, cuda_backend(), c.io);
  // The passes work on z, which is in arithmetic precision, so prec is given as their storage too;
  // c.io goes to bgpre and bgpost alone.
  k.fwd = four_step(M, s.first, s.second, c.prec, false, c.prec, c.budget);
  k.inv = four_step(M, s.first, s.second, c.prec, true, c.prec, c.budget);
  return k;
}

// The whole route on one stream; returns the output block (out_reals reals of the storage
// precision and a sentinel tail). Checks the scratch after bgpre: pads exactly zero and nothing
// written past the last row.
std::vector<unsigned char> run_staged(const StagedCase& c, const StagedKernels& k, bool inverse,
                                      const std::vector<unsigned char>& in, std::size_t out_reals,
                                      std::int64_t nrows) {
  const int M = bluestein_length(c.n);
  const std::size_t zbytes = static_cast<std::size_t>(nrows) * M * elem(c.prec);
  // The chirp and the filter must be built for the same direction, because the filter undoes the
  // convolution phase that belongs to that chirp.
  std::vector<std::complex<double>> bch = test::bluestein_chirp(c.n, inverse);
  std::vector<std::complex<double>> filt = test::bluestein_filter(c.n, M, inverse);
  std::vector<std::complex<double>> tw = twiddles(M, c.prec);
  DeviceBytes dx(in), dbch(test::pack_complex(bch, c.prec)),
      dfilt(test::pack_complex(filt, c.prec)), dtw(test::pack_complex(tw, c.prec)),
      dz(std::vector<unsigned char>(zbytes + 256, test::kSentinelByte)),
      dtmp(std::vector<unsigned char>(zbytes, 0)),
      dout(std::vector<unsigned char>(out_reals * test::real_bytes(c.io) + 256,
                                      test::kSentinelByte));
  // The scratch has to be checked right after bgpre, because the first pair of passes overwrites
  // dz.
  test::run_kernel(c.device, k.pre, nrows, {dx.arg(), dz.arg(), dbch.arg()});
  const auto z = dz.read<unsigned char>(zbytes + 256);
  EXPECT_TRUE(test::sentinel_kept(z, zbytes, z.size()));
  const auto zv = test::unpack_complex(z, static_cast<std::size_t>(nrows) * M, c.prec);
  int nonzero_pads = 0;
  for (std::int64_t r = 0; r < nrows; ++r) {
    // Columns n to M - 1 are padding, 43 in a row for n 41. Exact zero is required, as any other
    // value would enter the circular convolution. Misses are counted so that a bad row gives one
    // failure and not one per value.
    for (int i = c.n; i < M; ++i) {
      const std::complex<double> v = zv[static_cast<std::size_t>(r * M + i)];
      if (v.real() != 0.0 || v.imag() != 0.0) ++nonzero_pads;
    }
  }
  EXPECT_EQ(nonzero_pads, 0);
  // dz is both input and output here, with dtmp as the scratch between the passes, so the spectrum
  // is back in dz where bgmul expects it.
  run_passes(k.fwd, c.device, nrows, dz.ptr(), dtmp.ptr(), dz.ptr(), dtw.ptr());
  test::run_kernel(c.device, k.mul, nrows, {dfilt.arg(), dz.arg()});
  // These passes already divide by M, so the convolution comes out at its true size.
  run_passes(k.inv, c.device, nrows, dz.ptr(), dtmp.ptr(), dz.ptr(), dtw.ptr());
  // This is the 1 / n of the requested inverse transform; the 1 / M of the inner inverse is not
  // part of it.
  const double scale = inverse ? 1.0 / c.n : 1.0;
  const float scale_f = static_cast<float>(scale);
  double scale_d = scale;
  // The kernel's scale has the arithmetic type, and the launch reads raw bytes from this address
  // without converting, so the pointer must lead to a double or a float to match.
  void* scale_arg =
      c.prec == Precision::kDouble ? static_cast<void*>(&scale_d) : const_cast<float*>(&scale_f);
  test::run_kernel(c.device, k.post, nrows, {dz.arg(), dout.arg(), dbch.arg(), scale_arg});
  // The spare tail is returned too, so that the caller can check its sentinel.
  return dout.read<unsigned char>(out_reals * test::real_bytes(c.io) + 256);
}

TEST(StagedBluestein, RouteOnTheExecutor) {
  if (!test::nvrtc_present()) GTEST_SKIP() << "no NVRTC";
  const std::size_t runs = test::kSanitizerBuild ? 1 : std::size(kStaged);
  for (std::size_t ci = 0; ci < runs; ++ci) {
    const StagedCase& c = kStaged[ci];
    ASSERT_TRUE(needs_bluestein(c.n));
    SCOPED_TRACE("n " + std::to_string(c.n) + " kind " + std::to_string(c.kind));
    const StagedKernels k = staged(c);
    test::select_device(c.device);
    for (const GeneratedKernel* g :
         {&k.pre, &k.mul, &k.post, &k.fwd.p0, &k.fwd.p1, &k.inv.p0, &k.inv.p1}) {
      ASSERT_EQ(test::compile_problems(g->source), "");
    }
    const double tol = tolerance(c.prec, c.io);
    // Bins stored for a real row: 54 for n 106.
    const std::size_t nb = static_cast<std::size_t>(c.n / 2 + 1);
    for (const std::int64_t nrows : {std::int64_t{1}, std::int64_t{2}, std::int64_t{3}}) {
      const std::uint32_t seed = static_cast<std::uint32_t>(7 * c.n + nrows);
      const std::size_t samples = static_cast<std::size_t>(nrows) * c.n;
      const std::size_t bins = static_cast<std::size_t>(nrows) * nb;
      if (c.kind == 0) {
        for (const bool inverse : {false, true}) {
          std::vector<std::complex<double>> x = test::random_complex(samples, seed);
          const auto in = test::pack_complex(x, c.io);
          std::vector<std::complex<double>> ref(samples);
          fft_batch_f64(x.data(), ref.data(), nrows, c.n, inverse);
          // out_reals counts reals, not complex values, so a complex row takes 2n of them.
          const auto raw = run_staged(c, k, inverse, in, 2 * samples, nrows);
          const auto out = test::unpack_complex(raw, samples, c.io);
          EXPECT_LE(test::max_abs_diff(out, ref, samples), tol * test::max_abs(ref, samples));
          EXPECT_TRUE(test::sentinel_kept(raw, 2 * samples * test::real_bytes(c.io), raw.size()));
        }
      } else if (c.kind == 1) {
        std::vector<double> x = test::random_real(samples, seed);
        const auto in = test::pack_real(x, c.io);
        std::vector<std::complex<double>> ref(bins);
        rfft_batch_f64(x.data(), ref.data(), nrows, c.n);
        const auto raw = run_staged(c, k, false, in, 2 * bins, nrows);
        const auto out = test::unpack_complex(raw, bins, c.io);
        EXPECT_LE(test::max_abs_diff(out, ref, bins), tol * test::max_abs(ref, bins));
        EXPECT_TRUE(test::sentinel_kept(raw, 2 * bins * test::real_bytes(c.io), raw.size()));
      } else {
        std::vector<std::complex<double>> spec = test::random_complex(bins, seed);
        std::vector<std::complex<double>> junk = spec;
        for (std::size_t r = 0; r < static_cast<std::size_t>(nrows); ++r) {
          // The first and last bin of each row. The reference gets zero imaginary parts, while
          // junk keeps the same real parts with other imaginary values: -2 at bin 0 and 1 at bin
          // 53 of the first row.
          for (const std::size_t b : {r * nb, r * nb + nb - 1}) {
            spec[b] = {spec[b].real(), 0.0};
            junk[b] = {spec[b].real(), -2.0 + static_cast<double>(b % 5)};
          }
        }
        const auto in = test::pack_complex(spec, c.io);
        std::vector<double> ref(samples);
        irfft_batch_f64(spec.data(), ref.data(), nrows, c.n);
        // A Hermitian spectrum runs with inverse set, which selects the matching chirp and the 1 /
        // n scale, and gives one real per sample.
        const auto raw = run_staged(c, k, true, in, samples, nrows);
        const auto out = test::unpack_real(raw, samples, c.io);
        EXPECT_LE(test::max_abs_diff(out, ref, samples), tol * test::max_abs(ref, samples));
        EXPECT_TRUE(test::sentinel_kept(raw, samples * test::real_bytes(c.io), raw.size()));
        // Compared byte for byte, tail included, so even a change in the last bit of one sample
        // would fail.
        EXPECT_TRUE(run_staged(c, k, true, test::pack_complex(junk, c.io), samples, nrows) == raw)
            << "the imaginary parts of bin 0 or n/2 changed the samples";
      }
    }
  }
}

// The launch log of the route: seven launches on one stream, the element-wise kernels over
// (ceil(M / 256), rows) and (ceil(K / 256), rows), the passes over (O / T, rows).
TEST(StagedBluestein, LaunchLog) {
  if (!test::nvrtc_present()) GTEST_SKIP() << "no NVRTC";
  if (test::kSanitizerBuild) GTEST_SKIP() << "executions run in the plain build";
  const StagedCase& c = kStaged[0];  // M 84 = 7 x 12, compiled by the route test already
  const StagedKernels k = staged(c);
  test::select_device(c.device);
  std::vector<std::complex<double>> x = test::random_complex(3 * 41, 3);
  // Cleared just before the route, so the launches counted below are its own.
  test::standin().clear_log();
  run_staged(c, k, false, test::pack_complex(x, c.prec), 2 * 3 * 41, 3);
  const std::vector<StandinLaunch> launches = test::standin().launches();
  ASSERT_EQ(launches.size(), 7u);
  const char* names[] = {"wispen_bgpre", "wispen_fft", "wispen_fft",   "wispen_bgmul",
                         "wispen_fft",   "wispen_fft", "wispen_bgpost"};
  // M 84 fits one block of 256, pass 0 has 7 / 1 = 7 tiles and pass 1 has 12 / 4 = 3. bgpost has
  // 41 outputs per row, again one block.
  const unsigned gx[] = {1, 7, 3, 1, 7, 3, 1};
  const unsigned shared[] = {0, k.fwd.p0.launch.shared_bytes, k.fwd.p1.launch.shared_bytes,
                             0, k.inv.p0.launch.shared_bytes, k.inv.p1.launch.shared_bytes,
                             0};
  for (std::size_t i = 0; i < launches.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_STREQ(launches[i].kernel, names[i]);
    EXPECT_EQ(launches[i].grid[0], gx[i]);
    EXPECT_EQ(launches[i].grid[1], 3u);
    EXPECT_EQ(launches[i].shared_bytes, shared[i]);
    // Launches on one stream run in order, which the route relies on, as each kernel reads what
    // the one before it wrote.
    EXPECT_EQ(launches[i].stream, launches[0].stream);
  }
  EXPECT_EQ(k.fwd.T0, 1);
  EXPECT_EQ(k.fwd.T1, 4);
  // T 1 with L 12 in double gives 12 / 8 = 1 thread, raised to the minimum of 128.
  EXPECT_EQ(launches[1].block[0], 128u);
}

// The drivers chunk long batches by advancing x and out: rows 0..1 and then 2..4 as two
// launches give the bytes of one launch over the five rows.
TEST(FourStepPass, ChunkedLaunchesEqualOne) {
  if (!test::nvrtc_present()) GTEST_SKIP() << "no NVRTC";
  const StagedKernels k = staged(kStaged[1]);  // compiled by the route test already
  const GeneratedKernel& p0 = k.fwd.p0;
  const int M = bluestein_length(kStaged[1].n);
  const std::int64_t nrows = 5;
  // A float complex value is 8 bytes, so a row of 216 takes 1728.
  const std::size_t row_bytes = static_cast<std::size_t>(M) * 8;
  test::select_device(kStaged[1].device);
  std::vector<std::complex<double>> x = test::random_complex(nrows * M, 11);
  DeviceBytes dx(test::pack_complex(x, Precision::kFloat));
  DeviceBytes whole(std::vector<unsigned char>(nrows * row_bytes, 0));
  DeviceBytes parts(std::vector<unsigned char>(nrows * row_bytes, 0));
  // Both sides of the comparison get the same zero bytes as tw, as this is a float pass.
  DeviceBytes tw(std::vector<unsigned char>(16, 0));
  int rows = static_cast<int>(nrows);
  devptr_t xp = dx.ptr(), wp = whole.ptr(), twp = tw.ptr();
  test::run_kernel(kStaged[1].device, p0, nrows, {&xp, &wp, &twp, &rows});
  // The second chunk starts 2 * 1728 = 3456 bytes into both blocks. The kernel counts its rows
  // from 0 again, so the pointers must carry the whole offset.
  for (const std::int64_t first : {std::int64_t{0}, std::int64_t{2}}) {
    const std::int64_t count = first == 0 ? 2 : 3;
    devptr_t xs = dx.ptr() + first * row_bytes, os = parts.ptr() + first * row_bytes;
    // The count of this chunk, not the five rows in total; the grid of the launch is given the
    // same number.
    int c = static_cast<int>(count);
    test::run_kernel(kStaged[1].device, p0, count, {&xs, &os, &twp, &c});
  }
  const std::vector<unsigned char> one = whole.read<unsigned char>(nrows * row_bytes);
  EXPECT_TRUE(one == parts.read<unsigned char>(nrows * row_bytes));
  // Both blocks start as zeros, so without this check launches that wrote nothing would compare
  // equal.
  EXPECT_FALSE(one == std::vector<unsigned char>(one.size(), 0)) << "the pass wrote nothing";
}

}  // namespace
}  // namespace wispen::codegen
