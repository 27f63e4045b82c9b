// First passes of power-of-two plans: radix 4 and radix 8 (stage 0 alone, or for radix 8 also
// a leading 4, 2 pair), radix 16 (two radix-4 stages), radix 64 (three radix-4 stages) and
// radix 32 (radix 8 then radix 4). At span 1 there is a single column, so the vector path runs
// W adjacent groups side by side (one unaligned load fetches element e of W groups) and
// regroups the lanes so that each group's outputs are stored contiguously. The optional
// premultiplier is applied to each input as it is loaded.
#include <cstdint>
#include <type_traits>

#include "engine/fft/planned/butterflies.h"
#include "engine/fft/planned/kernels.h"

// The radix-32 pass (not run by the planned transform) is built at 256 bits only.
#if defined(WISPEN_KERNEL_BITS) && WISPEN_KERNEL_BITS == 512
#define WISPEN_KERNEL_BITS_OF_FILE 512
#else
#define WISPEN_KERNEL_BITS_OF_FILE 256
#endif

namespace wispen {
namespace {

using namespace simd;

// Calls f with the direction tag of the mask (fixed at compile time once per call).
template <class Real, class F>
WISPEN_INLINE void with_turn(const RotationMask* mask, F&& f) {
  if (mask_is_inverse(mask, Real{})) {
    f(Turn<true>{});
  } else {
    f(Turn<false>{});
  }
}

template <class L>
void scale_all(L* y, int count, Const<L> s) {
  for (int i = 0; i < count; ++i) y[i] = mul(y[i], s);
}

template <class L, class Real>
L load_lane(const Real* p);
template <>
__m256d load_lane<__m256d, double>(const double* p) {
  return load(p);
}
template <>
__m256 load_lane<__m256, float>(const float* p) {
  return load(p);
}
#if WISPEN_KERNEL_BITS_OF_FILE == 512
template <>
__m512d load_lane<__m512d, double>(const double* p) {
  return load512(p);
}
template <>
__m512 load_lane<__m512, float>(const float* p) {
  return load512(p);
}
#endif
template <>
Cx<double> load_lane<Cx<double>, double>(const double* p) {
  return load_cx(p);
}
template <>
Cx<float> load_lane<Cx<float>, float>(const float* p) {
  return load_cx(p);
}

// Loads element e = g + r·G of the group block starting at g for r = 0..R-1, premultiplied.
template <int R, PreMode M, class L, class Real>
WISPEN_INLINE void load_inputs(const Real* in, std::int64_t g, std::int64_t groups, const Real* re,
                               const Real* im, L* x) {
  for (int r = 0; r < R; ++r) {
    const std::int64_t e = g + r * groups;
    x[r] = premultiply<M>(load_lane<L>(in + 2 * e), re, im, e);
  }
}

// The same for the wide passes, with the R stream offsets (2·r·G reals) read from a table.
template <int R, PreMode M, class L, class Real>
WISPEN_INLINE void load_inputs(const Real* in, std::int64_t g, const std::int64_t* offset,
                               const Real* re, const Real* im, L* x) {
  reload_offsets(offset);
  const Real* p = in + 2 * g;
  const Real* pr = M == PreMode::kNone ? nullptr : re + 2 * g;
  const Real* pi = M == PreMode::kComplex ? im + 2 * g : nullptr;
  for (int r = 0; r < R; ++r) {
    const L v = load_lane<L>(p + offset[r]);
    if constexpr (M == PreMode::kNone) {
      x[r] = v;
    } else if constexpr (M == PreMode::kReal) {
      x[r] = premultiply<M>(v, pr + offset[r], pi, 0);
    } else {
      x[r] = premultiply<M>(v, pr + offset[r], pi + offset[r], 0);
    }
  }
}

// The same for the group blocks at g and at g + W (W groups per vector) at once, each stream's
// two vectors in turn: they share one cache line, which is so read whole before the other
// streams' loads can evict it (see `whole_lines` in kernels.h).
template <int R, PreMode M, class L, class Real>
WISPEN_INLINE void load_input_pairs(const Real* in, std::int64_t g, const std::int64_t* offset,
                                    const Real* re, const Real* im, L* x0, L* x1) {
  constexpr std::int64_t kNext = 2 * static_cast<std::int64_t>(sizeof(L) / (2 * sizeof(Real)));
  reload_offsets(offset);
  const Real* p = in + 2 * g;
  const Real* pr = M == PreMode::kNone ? nullptr : re + 2 * g;
  const Real* pi = M == PreMode::kComplex ? im + 2 * g : nullptr;
  for (int r = 0; r < R; ++r) {
    L* const x[2] = {x0, x1};
    for (int b = 0; b < 2; ++b) {
      const std::int64_t at = offset[r] + b * kNext;
      const L v = load_lane<L>(p + at);
      if constexpr (M == PreMode::kNone) {
        x[b][r] = v;
      } else if constexpr (M == PreMode::kReal) {
        x[b][r] = premultiply<M>(v, pr + at, pi, 0);
      } else {
        x[b][r] = premultiply<M>(v, pr + at, pi + at, 0);
      }
    }
  }
}

// Runs body(g) over the pairs of 256-bit group blocks in [begin, end) when `whole_lines` asks
// for them (a 512-bit vector is a whole line already) and returns the first group left. Not
// with a real premultiplier: its product may fuse into the butterflies' first sums, and where
// the compiler fuses it depends on how the block's values are held, which the pairs change
// (the complex one ends in a fused multiply-add of its own).
template <class Real, PreMode M, class Body>
WISPEN_INLINE int line_pair_blocks(bool whole_lines, int begin, int end, Body&& body) {
  int g = begin;
  if constexpr (kKernelBits == 256 && M != PreMode::kReal) {
    constexpr int kPair = 2 * kWidth<Real>;
    if (whole_lines) {
      for (; g + kPair <= end; g += kPair) body(g);
    }
  } else {
    (void)whole_lines;
    (void)end;
    (void)body;
  }
  return g;
}

template <int R>
struct StreamOffsets {
  std::int64_t value[R];
  explicit StreamOffsets(std::int64_t groups) {
    for (int r = 0; r < R; ++r) value[r] = 2 * r * groups;
  }
};

template <int R, class Real>
void store_scalar_group(Real* out, std::int64_t g, const Cx<Real>* y) {
  for (int q = 0; q < R; ++q) store_cx(out + 2 * (g * R + q), y[q]);
}

// Runs body(lane, g) over the blocks of whole vectors of the groups [begin, end) and returns the
// first group left for the scalar lanes. At 512 bits, a block of 256-bit vectors follows the
// 512-bit ones, so that exactly the groups the 256-bit build leaves to scalar lanes are left
// here too, and both widths give the same bits at every group count. A begin that is a whole
// number of 512-bit vectors splits no block of the whole range.
template <class Real, class Body>
WISPEN_INLINE int vector_blocks(int begin, int end, Body&& body) {
  constexpr int W = kWidth<Real>;
  int g = begin;
  for (; g + W <= end; g += W) body(Vec<Real>{}, g);
  if constexpr (kKernelBits == 512) {
    constexpr int kHalf = kWidth<Real, 256>;
    for (; g + kHalf <= end; g += kHalf) body(typename VecOf<Real, 256>::type{}, g);
  }
  return g;
}

// ---- radix 4 and radix 8 -----------------------------------------------------------------

template <class Real, PreMode M, class Turn>
void radix4_first(const Real* in, Real* out, int n, Turn rot, bool inverse, const Real* re,
                  const Real* im, const StepSlice* slice) {
  const int groups = n / 4;
  const StepSlice range = slice_or_whole(slice, groups, 1);
  int g = vector_blocks<Real>(range.group_begin, range.group_end, [&](auto lane, int g0) {
    using L = decltype(lane);
    L x[4], y[4];
    load_inputs<4, M>(in, g0, groups, re, im, x);
    butterfly4(x[0], x[1], x[2], x[3], rot, y);
    store_group_block<4>(out, y, g0);
  });
  for (; g < range.group_end; ++g) {
    Cx<Real> x[4], y[4];
    load_inputs<4, M>(in, g, groups, re, im, x);
    butterfly4(x[0], x[1], x[2], x[3], inverse, y);
    store_scalar_group<4>(out, g, y);
  }
}

template <class Real, PreMode M, class Turn>
void radix8_first(const Real* in, Real* out, int n, Turn rot, const Real* re, const Real* im,
                  const StepSlice* slice) {
  const int groups = n / 8;
  const StepSlice range = slice_or_whole(slice, groups, 1);
  int g = vector_blocks<Real>(range.group_begin, range.group_end, [&](auto lane, int g0) {
    using L = decltype(lane);
    L x[8], y[8];
    load_inputs<8, M>(in, g0, groups, re, im, x);
    butterfly8(x, rot, bcast<L>(kSqrtHalf), y);
    store_group_block<8>(out, y, g0);
  });
  // Left-over groups (the schedule also runs 8-point first passes for n = 8·odd).
  for (; g < range.group_end; ++g) {
    Cx<Real> x[8], y[8];
    load_inputs<8, M>(in, g, groups, re, im, x);
    butterfly8(x, rot, static_cast<Real>(kSqrtHalf), y);
    store_scalar_group<8>(out, g, y);
  }
}

// ---- radix 16 and radix 32 ---------------------------------------------------------------

// One group (block) of an R = R1·4 first pass, R1 = 4 or 8: inner R1-point DFTs over
// x_{r2 + 4·r1}, twiddles exp(σ·2πi·r2·q1/R) from the stage-1 tw_dup block (span R1), outer
// 4-point DFTs over r2; y[q1 + R1·q2] = X(q1 + R1·q2).
template <int R1, class L, class Rot>
WISPEN_INLINE void fused_first_block(const L* x, const RealT<L>* tw, Rot rot, Const<L> half, L* y) {
  L v[4][R1];  // v[r2][q1]
  for (int r2 = 0; r2 < 4; ++r2) {
    if constexpr (R1 == 4) {
      (void)half;
      butterfly4(x[r2], x[r2 + 4], x[r2 + 8], x[r2 + 12], rot, v[r2]);
    } else {
      L column[8];
      for (int r1 = 0; r1 < 8; ++r1) column[r1] = x[r2 + 4 * r1];
      butterfly8(column, rot, half, v[r2]);
    }
  }
  for (int r2 = 1; r2 < 4; ++r2) {
    for (int q1 = 1; q1 < R1; ++q1) {  // the q1 = 0 twiddle is exactly 1
      const RealT<L>* w = tw + 2 * (2 * (r2 - 1) * R1 + q1);
      v[r2][q1] = cmul_dup(v[r2][q1], bcast<L>(w[0]), bcast<L>(w[2 * R1]));
    }
  }
  for (int q1 = 0; q1 < R1; ++q1) {
    L z[4];
    butterfly4(v[0][q1], v[1][q1], v[2][q1], v[3][q1], rot, z);
    for (int q2 = 0; q2 < 4; ++q2) y[q1 + R1 * q2] = z[q2];
  }
}

// Part offset (0 real, 1 imaginary) of exp(σ·2πi·k/16), k = 0..9, for the direction of Turn.
// The single 16-point group takes its twiddles as constants rather than gathering nine pairs
// from the plan's table on every call, which was a sizeable share of so short a transform.
template <class Real, class Turn>
constexpr Real twiddle16(int k, int offset) {
  constexpr double c1 = 0.9238795325112867, s1 = 0.3826834323650898;  // cos, sin of π/8
  constexpr double cos16[10] = {1, c1, kSqrtHalf, s1, 0, -s1, -kSqrtHalf, -c1, -1, -c1};
  constexpr double sin16[10] = {0, s1, kSqrtHalf, c1, 1, c1, kSqrtHalf, s1, 0, -s1};
  constexpr double sign = std::is_same_v<Turn, simd::Turn<true>> ? 1.0 : -1.0;
  return static_cast<Real>(offset == 0 ? cos16[k] : sign * sin16[k]);
}

// A single group (n = 16) in vectors: the 16 inputs as four rows x[4·r1 + r2] with r2 along
// the lanes, the inner 4-point DFTs across rows, the twiddles per lane, a transpose that puts
// q1 along the lanes, the outer DFTs across rows; row q2 then holds X(q1 + 4·q2), q1 = 0..3,
// which is contiguous in the output.

// Rows of one vector each: float, and double at 512 bits, where the sums run on the same lanes
// as in the 256-bit halves below with half the instructions.
WISPEN_INLINE void transpose_rows(const __m256* v, __m256* t) {
  transpose4_complex(v[0], v[1], v[2], v[3], t);
}
#if WISPEN_KERNEL_BITS_OF_FILE == 512
WISPEN_INLINE void transpose_rows(const __m512d* v, __m512d* t) {
  transpose4_lanes128(v[0], v[1], v[2], v[3], &t[0], &t[1], &t[2], &t[3]);
}
#endif
template <class V, PreMode M, bool kScale, class Turn, class Real>
WISPEN_INLINE void radix16_vector_rows(const Real* in, Real* out, Turn rot, Real scale,
                                       const Real* re, const Real* im) {
  V row[4];
  for (int r1 = 0; r1 < 4; ++r1)
    row[r1] = premultiply<M>(load_like<V>(in + 8 * r1), re, im, 4 * r1);
  V v[4];  // index q1, lanes r2
  butterfly4(row[0], row[1], row[2], row[3], rot, v);
  for (int q1 = 1; q1 < 4; ++q1) {
    alignas(64) Real wr[8], wi[8];  // the r2 = 0 twiddle is exactly 1
    for (int r2 = 0; r2 < 4; ++r2) {
      wr[2 * r2] = wr[2 * r2 + 1] = twiddle16<Real, Turn>(r2 * q1, 0);
      wi[2 * r2] = wi[2 * r2 + 1] = r2 == 0 ? Real(0) : twiddle16<Real, Turn>(r2 * q1, 8);
    }
    v[q1] = cmul_dup(v[q1], load_like<V>(wr), load_like<V>(wi));
  }
  V t[4];  // index r2, lanes q1
  transpose_rows(v, t);
  V y[4];
  butterfly4(t[0], t[1], t[2], t[3], rot, y);
  for (int q2 = 0; q2 < 4; ++q2) store(out + 8 * q2, kScale ? mul(y[q2], bcast<V>(scale)) : y[q2]);
}

#if WISPEN_KERNEL_BITS_OF_FILE == 512
template <PreMode M, bool kScale, class Turn>
void radix16_single_group(const double* in, double* out, Turn rot, double scale, const double* re,
                          const double* im) {
  radix16_vector_rows<__m512d, M, kScale>(in, out, rot, scale, re, im);
}
#else
template <PreMode M, bool kScale, class Turn>
void radix16_single_group(const double* in, double* out, Turn rot, double scale, const double* re,
                          const double* im) {
  __m256d lo[4], hi[4];  // lanes r2 = 0, 1 and r2 = 2, 3 of row r1
  for (int r1 = 0; r1 < 4; ++r1) {
    lo[r1] = premultiply<M>(load(in + 8 * r1), re, im, 4 * r1);
    hi[r1] = premultiply<M>(load(in + 8 * r1 + 4), re, im, 4 * r1 + 2);
  }
  __m256d vlo[4], vhi[4];  // index q1
  butterfly4(lo[0], lo[1], lo[2], lo[3], rot, vlo);
  butterfly4(hi[0], hi[1], hi[2], hi[3], rot, vhi);
  auto part = [](int r2, int q1, int offset) { return twiddle16<double, Turn>(r2 * q1, offset); };
  for (int q1 = 1; q1 < 4; ++q1) {
    vlo[q1] = cmul_dup(vlo[q1], _mm256_setr_pd(1.0, 1.0, part(1, q1, 0), part(1, q1, 0)),
                       _mm256_setr_pd(0.0, 0.0, part(1, q1, 8), part(1, q1, 8)));
    vhi[q1] = cmul_dup(
        vhi[q1], _mm256_setr_pd(part(2, q1, 0), part(2, q1, 0), part(3, q1, 0), part(3, q1, 0)),
        _mm256_setr_pd(part(2, q1, 8), part(2, q1, 8), part(3, q1, 8), part(3, q1, 8)));
  }
  // Transpose: t[r2] holds q1 = 0, 1 (low) and t2[r2] q1 = 2, 3.
  __m256d a[4], b[4];
  a[0] = _mm256_permute2f128_pd(vlo[0], vlo[1], 0x20);  // r2 = 0: q1 0, 1
  a[1] = _mm256_permute2f128_pd(vlo[0], vlo[1], 0x31);  // r2 = 1
  a[2] = _mm256_permute2f128_pd(vhi[0], vhi[1], 0x20);  // r2 = 2
  a[3] = _mm256_permute2f128_pd(vhi[0], vhi[1], 0x31);  // r2 = 3
  b[0] = _mm256_permute2f128_pd(vlo[2], vlo[3], 0x20);
  b[1] = _mm256_permute2f128_pd(vlo[2], vlo[3], 0x31);
  b[2] = _mm256_permute2f128_pd(vhi[2], vhi[3], 0x20);
  b[3] = _mm256_permute2f128_pd(vhi[2], vhi[3], 0x31);
  __m256d ya[4], yb[4];
  butterfly4(a[0], a[1], a[2], a[3], rot, ya);
  butterfly4(b[0], b[1], b[2], b[3], rot, yb);
  const __m256d vscale = _mm256_set1_pd(scale);
  for (int q2 = 0; q2 < 4; ++q2) {
    store(out + 8 * q2, kScale ? mul(ya[q2], vscale) : ya[q2]);
    store(out + 8 * q2 + 4, kScale ? mul(yb[q2], vscale) : yb[q2]);
  }
}
#endif

template <PreMode M, bool kScale, class Turn>
void radix16_single_group(const float* in, float* out, Turn rot, float scale, const float* re,
                          const float* im) {
  radix16_vector_rows<__m256, M, kScale>(in, out, rot, scale, re, im);
}

template <class Real, PreMode M, bool kScale, class Turn>
void radix16_first(const Real* in, Real* out, int n, const Real* tw, Turn rot, Real scale,
                   const Real* re, const Real* im, const StepSlice* slice, bool whole_lines) {
  const int groups = n / 16;
  if (groups == 1) {
    radix16_single_group<M, kScale>(in, out, rot, scale, re, im);
    return;
  }
  const StreamOffsets<16> offsets(groups);
  const StepSlice range = slice_or_whole(slice, groups, 1);
  const int begin =
      line_pair_blocks<Real, M>(whole_lines, range.group_begin, range.group_end, [&](int g0) {
        using V = Vec<Real>;
        V x[2][16], y[16];
        load_input_pairs<16, M>(in, g0, offsets.value, re, im, x[0], x[1]);
        for (int b = 0; b < 2; ++b) {
          fused_first_block<4>(x[b], tw, rot, V{}, y);
          if constexpr (kScale) scale_all(y, 16, bcast<V>(scale));
          store_group_block<16>(out, y, g0 + b * kWidth<Real>);
        }
      });
  int g = vector_blocks<Real>(begin, range.group_end, [&](auto lane, int g0) {
    using L = decltype(lane);
    L x[16], y[16];
    load_inputs<16, M>(in, g0, offsets.value, re, im, x);
    fused_first_block<4>(x, tw, rot, L{}, y);
    if constexpr (kScale) scale_all(y, 16, bcast<L>(scale));
    store_group_block<16>(out, y, g0);
  });
  for (; g < range.group_end; ++g) {
    Cx<Real> x[16], y[16];
    load_inputs<16, M>(in, g, groups, re, im, x);
    fused_first_block<4>(x, tw, rot, Real{}, y);
    if constexpr (kScale) scale_all(y, 16, scale);
    store_scalar_group<16>(out, g, y);
  }
}

// Stages 0, 1 and 2 of a plan starting 4, 4, 4 as one 64-point DFT per group, split as
// 16 × 4: for each r3 = 0..3 the 16-point DFT (the radix-16 block) of x_{r3 + 4·k},
// k = 0..15, then the twiddles exp(σ·2πi·r3·q/64) of the stage-2 tw_dup block (span 16) and
// 4-point DFTs over r3, which give X(q + 16·q2). The 64 intermediate values of W groups stay
// in a local array; the row is read and written once for three stages.
template <class L, bool kScale, class Turn, class Real>
WISPEN_INLINE void radix64_outer(const L (*v)[16], Real* out, std::int64_t g, const Real* tw2,
                                 Turn rot, Const<L> scale);

template <class L, PreMode M, bool kScale, class Turn, class Real>
WISPEN_INLINE void radix64_group_block(const Real* in, Real* out, std::int64_t g,
                                       std::int64_t groups, const std::int64_t (*offset)[16],
                                       const Real* tw1, const Real* tw2, Turn rot, Const<L> scale,
                                       const Real* re, const Real* im) {
  L v[4][16];  // v[r3][q]
  for (int r3 = 0; r3 < 4; ++r3) {
    L x[16];
    if constexpr (std::is_same_v<L, Cx<Real>>) {
      (void)offset;
      for (int k = 0; k < 16; ++k) {
        const std::int64_t e = g + (r3 + 4 * k) * groups;
        x[k] = premultiply<M>(load_cx(in + 2 * e), re, im, e);
      }
    } else {
      load_inputs<16, M>(in, g, offset[r3], re, im, x);
    }
    fused_first_block<4>(x, tw1, rot, Const<L>{}, v[r3]);
  }
  radix64_outer<L, kScale>(v, out, g, tw2, rot, scale);
}

// The same for the two group blocks at g and g + W, read in line pairs (load_input_pairs).
template <PreMode M, bool kScale, class Turn, class Real>
WISPEN_INLINE void radix64_block_pair(const Real* in, Real* out, std::int64_t g,
                                      const std::int64_t (*offset)[16], const Real* tw1,
                                      const Real* tw2, Turn rot, Vec<Real> scale, const Real* re,
                                      const Real* im) {
  using V = Vec<Real>;
  V v[2][4][16];  // v[b][r3][q]
  for (int r3 = 0; r3 < 4; ++r3) {
    V x[2][16];
    load_input_pairs<16, M>(in, g, offset[r3], re, im, x[0], x[1]);
    for (int b = 0; b < 2; ++b) fused_first_block<4>(x[b], tw1, rot, V{}, v[b][r3]);
  }
  for (int b = 0; b < 2; ++b)
    radix64_outer<V, kScale>(v[b], out, g + b * kWidth<Real>, tw2, rot, scale);
}

// Stores the outputs of the 64-point DFTs of one group block from the 16-point DFTs v[r3][q]
// of its elements r3 + 4·k.
template <class L, bool kScale, class Turn, class Real>
WISPEN_INLINE void radix64_outer(const L (*v)[16], Real* out, std::int64_t g, const Real* tw2,
                                 Turn rot, Const<L> scale) {
  // The outer 4-point DFTs a run of kRun columns q at a time (one vector's worth of values),
  // whose outputs X(q + 16·q2) are stored per q2 as one contiguous run per group, so that no
  // second block of 64 values waits on the stack.
  constexpr int kRun = static_cast<int>(sizeof(L) / (2 * sizeof(Real)));
  for (int q0 = 0; q0 < 16; q0 += kRun) {
    L y[4][kRun];  // y[q2][j]: X(q0 + j + 16·q2)
    for (int j = 0; j < kRun; ++j) {
      const int q = q0 + j;
      L t[4];
      t[0] = v[0][q];
      for (int r3 = 1; r3 < 4; ++r3) {
        if (q == 0) {  // the q = 0 twiddle is exactly 1
          t[r3] = v[r3][q];
          continue;
        }
        const Real* w = tw2 + 2 * (2 * (r3 - 1) * 16 + q);
        t[r3] = cmul_dup(v[r3][q], bcast<L>(w[0]), bcast<L>(w[32]));
      }
      L z[4];
      butterfly4(t[0], t[1], t[2], t[3], rot, z);
      for (int q2 = 0; q2 < 4; ++q2) y[q2][j] = kScale ? mul(z[q2], scale) : z[q2];
    }
    for (int q2 = 0; q2 < 4; ++q2) {
      if constexpr (std::is_same_v<L, Cx<Real>>) {
        store_cx(out + 2 * (g * 64 + q0 + 16 * q2), y[q2][0]);
      } else {
        store_group_run<64>(out, y[q2], g, q0 + 16 * q2);
      }
    }
  }
}

template <class Real, PreMode M, bool kScale, class Turn>
void radix64_first(const Real* in, Real* out, int n, const Real* tw1, const Real* tw2, Turn rot,
                   Real scale, const Real* re, const Real* im, const StepSlice* slice,
                   bool whole_lines) {
  const std::int64_t groups = n / 64;
  std::int64_t offset[4][16];  // reals from group g to element r3 + 4·k
  for (int r3 = 0; r3 < 4; ++r3) {
    for (int k = 0; k < 16; ++k) offset[r3][k] = 2 * (r3 + 4 * k) * groups;
  }
  const StepSlice range = slice_or_whole(slice, static_cast<int>(groups), 1);
  const int begin =
      line_pair_blocks<Real, M>(whole_lines, range.group_begin, range.group_end, [&](int g0) {
        radix64_block_pair<M, kScale>(in, out, g0, offset, tw1, tw2, rot, bcast<Vec<Real>>(scale),
                                      re, im);
      });
  std::int64_t g = vector_blocks<Real>(begin, range.group_end, [&](auto lane, int g0) {
    using L = decltype(lane);
    radix64_group_block<L, M, kScale>(in, out, g0, groups, offset, tw1, tw2, rot, bcast<L>(scale),
                                      re, im);
  });
  for (; g < range.group_end; ++g) {
    radix64_group_block<Cx<Real>, M, kScale>(in, out, g, groups, offset, tw1, tw2, rot, scale, re,
                                             im);
  }
}

#if WISPEN_KERNEL_BITS_OF_FILE == 256
template <class Real, PreMode M, bool kScale, class Turn>
void radix32_first(const Real* in, Real* out, int n, const Real* tw, Turn rot, Real scale,
                   const Real* re, const Real* im) {
  using V = Vec<Real>;
  constexpr int W = kWidth<Real>;
  const int groups = n / 32;
  const V half = bcast<V>(kSqrtHalf);
  const V vscale = bcast<V>(scale);
  const StreamOffsets<32> offsets(groups);
  for (int g = 0; g + W <= groups; g += W) {
    V x[32], y[32];
    load_inputs<32, M>(in, g, offsets.value, re, im, x);
    fused_first_block<8>(x, tw, rot, half, y);
    if constexpr (kScale) scale_all(y, 32, vscale);
    if constexpr (W == 2) {
      radix32_store_pair_f64(reinterpret_cast<const double*>(y), reinterpret_cast<c128*>(out), g);
    } else {
      store_group_block<32>(out, y, g);
    }
  }
}

#endif

// ---- dispatch on the premultiplier mode and the scale test -------------------------------

template <class Real, template <class, PreMode> class K, class... A>
void with_premultiplier(const Real* re, const Real* im, A... args) {
  if (re == nullptr) {
    K<Real, PreMode::kNone>::run(args..., re, im);
  } else if (im == nullptr) {
    K<Real, PreMode::kReal>::run(args..., re, im);
  } else {
    K<Real, PreMode::kComplex>::run(args..., re, im);
  }
}

template <class Real, PreMode M>
struct Radix4First {
  static void run(const Real* in, Real* out, int n, const RotationMask* mask, bool inverse,
                  const StepSlice* slice, const Real* re, const Real* im) {
    with_turn<Real>(
        mask, [&](auto turn) { radix4_first<Real, M>(in, out, n, turn, inverse, re, im, slice); });
  }
};
template <class Real, PreMode M>
struct Radix8First {
  static void run(const Real* in, Real* out, int n, const RotationMask* mask,
                  const StepSlice* slice, const Real* re, const Real* im) {
    with_turn<Real>(mask,
                    [&](auto turn) { radix8_first<Real, M>(in, out, n, turn, re, im, slice); });
  }
};
template <class Real, PreMode M>
struct Radix16First {
  static void run(const Real* in, Real* out, int n, const Real* tw, const RotationMask* mask, bool,
                  Real scale, const StepSlice* slice, bool whole_lines, const Real* re,
                  const Real* im) {
    with_turn<Real>(mask, [&](auto turn) {
      if (scale != Real(1)) {
        radix16_first<Real, M, true>(in, out, n, tw, turn, scale, re, im, slice, whole_lines);
      } else {
        radix16_first<Real, M, false>(in, out, n, tw, turn, scale, re, im, slice, whole_lines);
      }
    });
  }
};
template <class Real, PreMode M>
struct Radix64First {
  static void run(const Real* in, Real* out, int n, const Real* tw1, const Real* tw2,
                  const RotationMask* mask, Real scale, const StepSlice* slice, bool whole_lines,
                  const Real* re, const Real* im) {
    with_turn<Real>(mask, [&](auto turn) {
      if (scale != Real(1)) {
        radix64_first<Real, M, true>(in, out, n, tw1, tw2, turn, scale, re, im, slice, whole_lines);
      } else {
        radix64_first<Real, M, false>(in, out, n, tw1, tw2, turn, scale, re, im, slice,
                                      whole_lines);
      }
    });
  }
};
#if WISPEN_KERNEL_BITS_OF_FILE == 256
template <class Real, PreMode M>
struct Radix32First {
  static void run(const Real* in, Real* out, int n, const Real* tw, const RotationMask* mask,
                  Real scale, const Real* re, const Real* im) {
    with_turn<Real>(mask, [&](auto turn) {
      if (scale != Real(1)) {
        radix32_first<Real, M, true>(in, out, n, tw, turn, scale, re, im);
      } else {
        radix32_first<Real, M, false>(in, out, n, tw, turn, scale, re, im);
      }
    });
  }
};
#endif

template <class Real>
const Real* reals(const std::complex<Real>* p) {
  return reinterpret_cast<const Real*>(p);
}
template <class Real>
Real* reals(std::complex<Real>* p) {
  return reinterpret_cast<Real*>(p);
}

}  // namespace

template <class Real, int kBits>
void radix4_first_pass(const std::complex<Real>* in, std::complex<Real>* out, int n,
                       const RotationMask* mask, bool inverse, const Real* re_dup,
                       const Real* im_dup, const StepSlice* slice) {
  static_assert(kBits == kKernelBits);
  with_premultiplier<Real, Radix4First>(re_dup, im_dup, reals(in), reals(out), n, mask, inverse,
                                        slice);
}
template <class Real, int kBits>
void radix8_first_pass(const std::complex<Real>* in, std::complex<Real>* out, int n,
                       const RotationMask* mask, bool, const Real* re_dup, const Real* im_dup,
                       const StepSlice* slice) {
  static_assert(kBits == kKernelBits);
  with_premultiplier<Real, Radix8First>(re_dup, im_dup, reals(in), reals(out), n, mask, slice);
}
template <class Real, int kBits>
void radix16_first_pass(const std::complex<Real>* in, std::complex<Real>* out, int n,
                        const Real* tw_dup_1, const RotationMask* mask, bool inverse, Real scale,
                        const Real* re_dup, const Real* im_dup, const StepSlice* slice,
                        bool whole_lines) {
  static_assert(kBits == kKernelBits);
  with_premultiplier<Real, Radix16First>(re_dup, im_dup, reals(in), reals(out), n, tw_dup_1, mask,
                                         inverse, scale, slice, whole_lines);
}
template <class Real, int kBits>
void radix64_first_pass(const std::complex<Real>* in, std::complex<Real>* out, int n,
                        const Real* tw_dup_1, const Real* tw_dup_2, const RotationMask* mask,
                        Real scale, const Real* re_dup, const Real* im_dup, const StepSlice* slice,
                        bool whole_lines) {
  static_assert(kBits == kKernelBits);
  with_premultiplier<Real, Radix64First>(re_dup, im_dup, reals(in), reals(out), n, tw_dup_1,
                                         tw_dup_2, mask, scale, slice, whole_lines);
}

namespace {
template <class Real, bool kInverse, bool kScale>
void radix16_row(const Real* in, Real* out, Real*, Real*, Real scale) {
  radix16_single_group<PreMode::kNone, kScale>(in, out, Turn<kInverse>{}, scale, nullptr, nullptr);
}
}  // namespace

template <class Real, int kBits>
RowKernel<Real> radix16_row_kernel(bool inverse, bool scaled) {
  static_assert(kBits == kKernelBits);
  constexpr RowKernel<Real> kForms[2][2] = {
      {radix16_row<Real, false, false>, radix16_row<Real, false, true>},
      {radix16_row<Real, true, false>, radix16_row<Real, true, true>}};
  return kForms[inverse ? 1 : 0][scaled ? 1 : 0];
}

template RowKernel<double> radix16_row_kernel<double, kKernelBits>(bool inverse, bool scaled);
template RowKernel<float> radix16_row_kernel<float, kKernelBits>(bool inverse, bool scaled);
template void radix16_first_pass<double, kKernelBits>(const c128* in, c128* out, int n,
                                                      const double* tw_dup_1,
                                                      const RotationMask* mask, bool inverse,
                                                      double scale, const double* re_dup,
                                                      const double* im_dup, const StepSlice*, bool);
template void radix16_first_pass<float, kKernelBits>(const c64* in, c64* out, int n,
                                                     const float* tw_dup_1,
                                                     const RotationMask* mask, bool inverse,
                                                     float scale, const float* re_dup,
                                                     const float* im_dup, const StepSlice*, bool);
template void radix4_first_pass<double, kKernelBits>(const c128* in, c128* out, int n,
                                                     const RotationMask* mask, bool inverse,
                                                     const double* re_dup, const double* im_dup,
                                                     const StepSlice*);
template void radix4_first_pass<float, kKernelBits>(const c64* in, c64* out, int n,
                                                    const RotationMask* mask, bool inverse,
                                                    const float* re_dup, const float* im_dup,
                                                    const StepSlice*);
template void radix64_first_pass<double, kKernelBits>(const c128* in, c128* out, int n,
                                                      const double* tw_dup_1,
                                                      const double* tw_dup_2,
                                                      const RotationMask* mask, double scale,
                                                      const double* re_dup, const double* im_dup,
                                                      const StepSlice*, bool);
template void radix64_first_pass<float, kKernelBits>(const c64* in, c64* out, int n,
                                                     const float* tw_dup_1, const float* tw_dup_2,
                                                     const RotationMask* mask, float scale,
                                                     const float* re_dup, const float* im_dup,
                                                     const StepSlice*, bool);
template void radix8_first_pass<double, kKernelBits>(const c128* in, c128* out, int n,
                                                     const RotationMask* mask, bool,
                                                     const double* re_dup, const double* im_dup,
                                                     const StepSlice*);
template void radix8_first_pass<float, kKernelBits>(const c64* in, c64* out, int n,
                                                    const RotationMask* mask, bool,
                                                    const float* re_dup, const float* im_dup,
                                                    const StepSlice*);

#if WISPEN_KERNEL_BITS_OF_FILE == 256
// Built at 256 bits only: its two outputs per group do not fill the 512-bit regrouping.
template <class Real>
void radix2_first_pass(const std::complex<Real>* in, std::complex<Real>* out, int n,
                       const StepSlice* slice) {
  const Real* x = reals(in);
  Real* y = reals(out);
  const std::int64_t groups = n / 2;
  const StepSlice range = slice_or_whole(slice, static_cast<int>(groups), 1);
  int g = vector_blocks<Real>(range.group_begin, range.group_end, [&](auto lane, int g0) {
    using L = decltype(lane);
    const L a = load_lane<L>(x + 2 * g0), b = load_lane<L>(x + 2 * (g0 + groups));
    const L sums[2] = {add(a, b), sub(a, b)};
    store_group_block<2>(y, sums, g0);
  });
  for (; g < range.group_end; ++g) {
    const Cx<Real> a = load_cx(x + 2 * g), b = load_cx(x + 2 * (g + groups));
    const Cx<Real> sums[2] = {add(a, b), sub(a, b)};
    store_scalar_group<2>(y, g, sums);
  }
}
template void radix2_first_pass<double>(const c128* in, c128* out, int n, const StepSlice*);
template void radix2_first_pass<float>(const c64* in, c64* out, int n, const StepSlice*);

// The √½ factors of the radix-8 part are formed with the direction's rotation, so the flag
// only has to agree with the mask and the twiddles.
template <class Real>
void radix32_first_pass(const std::complex<Real>* in, std::complex<Real>* out, int n,
                        const Real* tw_dup_1, const RotationMask* mask, bool, Real scale,
                        const Real* re_dup, const Real* im_dup) {
  with_premultiplier<Real, Radix32First>(re_dup, im_dup, reals(in), reals(out), n, tw_dup_1, mask,
                                         scale);
}

void radix32_store_pair_f64(const double* staged, c128* out, int g) {
  __m256d y[32];
  for (int q = 0; q < 32; ++q) y[q] = load(staged + 4 * q);
  store_group_block<32>(reinterpret_cast<double*>(out), y, g);
}

template void radix32_first_pass<double>(const c128* in, c128* out, int n, const double* tw_dup_1,
                                         const RotationMask* mask, bool, double scale,
                                         const double* re_dup, const double* im_dup);
template void radix32_first_pass<float>(const c64* in, c64* out, int n, const float* tw_dup_1,
                                        const RotationMask* mask, bool, float scale,
                                        const float* re_dup, const float* im_dup);
#endif

}  // namespace wispen
