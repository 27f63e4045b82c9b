// The radix-16 stage (two radix-4 stages in one pass) for rows whose streams collide in the L1
// cache. When the input stride n/16 or the output stride m is a multiple of 2 KiB, all sixteen
// input streams, the sixteen output streams and the fifteen twiddle streams of a column block
// fall into one or two cache sets, and a block that reads one vector from each of them evicts
// the lines that the next block needs: every line is fetched from L2 twice.
// This form works on tiles of kTile vectors per stream (128 bytes, two whole lines) and splits
// the block into its two radix-4 halves, with the sixteen intermediate rows of a tile in a
// small stack buffer: the first half reads four input streams (and three twiddle streams) at a
// time to their ends within the tile, the second writes four output streams at a time, so at
// most about a dozen lines per set are live and each is fetched once.
#include <cstdint>

#include "engine/fft/planned/butterflies.h"
#include "engine/fft/planned/kernels.h"
#include "engine/fft/planned/strided_streams.h"

namespace wispen {
namespace {

using namespace simd;

// Vectors per stream and tile: 128 bytes at either width (4 vectors of 256 bits, 2 of 512).
template <class Real>
constexpr int kTile = radix16_tile_columns<Real>() / kWidth<Real>;

// Input x(r1, r2) at in + (4·r1 + r2)·(n/16), output y(q1, q2) at out + (4·q2 + q1)·m; tw_cplx
// holds w_r of the first stage at row r−1 and of the second at row 4·(r−1) + q1, rows m values
// (one output stride) apart.
template <class Real, bool kScale, class Turn>
void radix16_tiled(const Real* in, Real* out, int n, int m, const Real* tw_s, const Real* tw_s1,
                   Turn turn, Real scale, const StepSlice* slice) {
  using V = Vec<Real>;
  constexpr int W = kWidth<Real>;
  constexpr std::int64_t kStep = 2 * sizeof(Real) * W;  // bytes per vector of W columns
  const std::int64_t is0 = static_cast<std::int64_t>(n / 16) * 2 * sizeof(Real);
  const std::int64_t os0 = static_cast<std::int64_t>(m) * 2 * sizeof(Real);
  const int groups = n / (16 * m);
  const V vscale = bcast<V>(scale);
  constexpr int kTile = wispen::kTile<Real>;
  const StepSlice range = slice_or_whole(slice, groups, m);
  const int j0 = range.column_begin;
  V mid[16][kTile];  // mid[4·q1 + r2][c]: first-stage output q1 of input column r2
  for (int g = range.group_begin; g < range.group_end; ++g) {
    auto [ip, op, w0, w1] = group_streams<16>(in, out, tw_s, tw_s1, g, m, j0);
    for (int j = j0; j + kTile * W <= range.column_end; j += kTile * W) {
      std::int64_t is = is0, os = os0;
      launder(is);
      launder(os);
      const std::int64_t is4 = 4 * is, is12 = 12 * is, os4 = 4 * os, os12 = 12 * os;
      const char* x = ip;
      for (int r2 = 0; r2 < 4; ++r2, x += is) {
#pragma GCC unroll 4
        for (int c = 0; c < kTile; ++c) {
          V t[4];
#pragma GCC unroll 4
          for (int r1 = 0; r1 < 4; ++r1) {
            t[r1] = load_at<Real>(stream(x, is4, is12, r1) + c * kStep);
            if (r1 > 0)
              t[r1] = cmul_interleaved(t[r1], load_at<Real>(w0 + (r1 - 1) * os + c * kStep));
          }
          V y[4];
          butterfly4(t[0], t[1], t[2], t[3], turn, y);
#pragma GCC unroll 4
          for (int q1 = 0; q1 < 4; ++q1) mid[4 * q1 + r2][c] = y[q1];
        }
      }
      char* o = op;
      const char* w = w1;
      for (int q1 = 0; q1 < 4; ++q1, o += os, w += os) {
#pragma GCC unroll 4
        for (int c = 0; c < kTile; ++c) {
          V t[4];
          t[0] = mid[4 * q1][c];
#pragma GCC unroll 4
          for (int r2 = 1; r2 < 4; ++r2) {
            t[r2] = cmul_interleaved(mid[4 * q1 + r2][c],
                                     load_at<Real>(w + (r2 - 1) * os4 + c * kStep));
          }
          V y[4];
          butterfly4(t[0], t[1], t[2], t[3], turn, y);
#pragma GCC unroll 4
          for (int q2 = 0; q2 < 4; ++q2) {
            store_at<Real>(stream(o, os4, os12, q2) + c * kStep,
                           kScale ? mul(y[q2], vscale) : y[q2]);
          }
        }
      }
      ip += kTile * kStep;
      op += kTile * kStep;
      w0 += kTile * kStep;
      w1 += kTile * kStep;
    }
  }
}

// Runs the stage with its direction and scale test fixed at compile time.
template <class Real>
void dispatch(const Real* in, Real* out, int n, int m, const Real* tw_s, const Real* tw_s1,
              const RotationMask* mask, Real scale, const StepSlice* slice) {
  const bool inverse = mask_is_inverse(mask, Real{});
  if (scale != Real(1)) {
    if (inverse) {
      radix16_tiled<Real, true>(in, out, n, m, tw_s, tw_s1, Turn<true>{}, scale, slice);
    } else {
      radix16_tiled<Real, true>(in, out, n, m, tw_s, tw_s1, Turn<false>{}, scale, slice);
    }
  } else if (inverse) {
    radix16_tiled<Real, false>(in, out, n, m, tw_s, tw_s1, Turn<true>{}, scale, slice);
  } else {
    radix16_tiled<Real, false>(in, out, n, m, tw_s, tw_s1, Turn<false>{}, scale, slice);
  }
}

}  // namespace

template <class Real, int kBits>
void radix16_stage_tiled(const std::complex<Real>* in, std::complex<Real>* out, int n, int m,
                         const Real* tw_s, const Real* tw_s1, const RotationMask* mask, Real scale,
                         const StepSlice* slice) {
  static_assert(kBits == kKernelBits);
  dispatch(reinterpret_cast<const Real*>(in), reinterpret_cast<Real*>(out), n, m, tw_s, tw_s1, mask,
           scale, slice);
}

template void radix16_stage_tiled<double, kKernelBits>(const c128* in, c128* out, int n, int m,
                                                       const double* tw_s, const double* tw_s1,
                                                       const RotationMask* mask, double scale,
                                                       const StepSlice*);
template void radix16_stage_tiled<float, kKernelBits>(const c64* in, c64* out, int n, int m,
                                                      const float* tw_s, const float* tw_s1,
                                                      const RotationMask* mask, float scale,
                                                      const StepSlice*);

}  // namespace wispen
