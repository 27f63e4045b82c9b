// Twiddled power-of-two stages at span m >= W: radix 4, radix 8, two radix-4 stages fused
// into one radix-16 pass, and radix 2. They vectorise over W adjacent columns, reading the
// interleaved tw_cplx twiddles (parts duplicated on the fly) or, for the radix-16 form that the
// schedule uses while the tables are small, the tw_dup twiddles. The direction is read from the
// rotation mask once per call and fixed at compile time.
#include <cstdint>
#include <cstring>

#include "engine/fft/planned/butterflies.h"
#include "engine/fft/planned/kernels.h"
#include "engine/fft/planned/strided_streams.h"

namespace wispen {
namespace {

using namespace simd;

// x · w for a twiddle at byte address w: duplicated parts at w and w + imag (tw_dup), or one
// interleaved value at w (tw_cplx).
template <bool kDup, class Real>
WISPEN_INLINE Vec<Real> twiddle_at(Vec<Real> x, const char* w, std::int64_t imag) {
  if constexpr (kDup) {
    return cmul_dup(x, load_at<Real>(w), load_at<Real>(w + imag));
  } else {
    return cmul_interleaved(x, load_at<Real>(w));
  }
}

// Eight streams s apart from base: 0..3 from base, 4..7 from base + 4·s.
WISPEN_INLINE const char* stream8(const char* base, std::int64_t s, std::int64_t s3, int k) {
  return stream(base + (k & 4) * s, s, s3, k & 3);
}
WISPEN_INLINE char* stream8(char* base, std::int64_t s, std::int64_t s3, int k) {
  return stream(base + (k & 4) * s, s, s3, k & 3);
}

// One twiddled stage of radix P = 4 or 8. The twiddles of w_r (r = 1..P−1) lie r − 1 output
// strides from tw, like the outputs from out.
template <int P, class Real, bool kScale, class Turn>
void twiddled_stage(const Real* in, Real* out, int n, int m, const Real* tw, Turn turn, Real scale,
                    const StepSlice* slice) {
  static_assert(P == 4 || P == 8);
  using V = Vec<Real>;
  constexpr int W = kWidth<Real>;
  constexpr std::int64_t kStep = 2 * sizeof(Real) * W;  // bytes per W columns
  const std::int64_t is0 = static_cast<std::int64_t>(n / P) * 2 * sizeof(Real);
  const std::int64_t os0 = static_cast<std::int64_t>(m) * 2 * sizeof(Real);
  const StepSlice range = slice_or_whole(slice, n / (P * m), m);
  const V vscale = bcast<V>(scale);
  [[maybe_unused]] const V half = bcast<V>(kSqrtHalf);
  const int j0 = range.column_begin;
  for (int g = range.group_begin; g < range.group_end; ++g) {
    auto [ip, op, w, unused] = group_streams<P>(in, out, tw, tw, g, m, j0);
    for (int j = j0; j + W <= range.column_end; j += W, ip += kStep, op += kStep, w += kStep) {
      std::int64_t is = is0, os = os0;
      launder(is);
      launder(os);
      const std::int64_t is3 = 3 * is, os3 = 3 * os;
      V x[P];
      x[0] = load_at<Real>(ip);
#pragma GCC unroll 8
      for (int r = 1; r < P; ++r) {
        x[r] = twiddle_at<false, Real>(load_at<Real>(stream8(ip, is, is3, r)),
                                       stream8(w, os, os3, r - 1), 0);
      }
      V y[P];
      if constexpr (P == 4) {
        butterfly4(x[0], x[1], x[2], x[3], turn, y);
      } else {
        butterfly8(x, turn, half, y);
      }
#pragma GCC unroll 8
      for (int q = 0; q < P; ++q) {
        store_at<Real>(stream8(op, os, os3, q), kScale ? mul(y[q], vscale) : y[q]);
      }
    }
  }
}

// One radix-16 block of W columns: sixteen inputs from load_x(k), k = 4·r1 + r2, the first
// radix-4 stage over r1 with the twiddles at w0, the second over r2 with those at w1, and the
// sixteen outputs handed to store_y(k, y), k = 4·q2 + q1. Twiddle addresses are whole
// multiples of the output stride os from w0 and w1 (see radix16_stage).
template <class Real, bool kDup, class Turn, class LoadX, class StoreY>
WISPEN_INLINE void radix16_block(LoadX&& load_x, StoreY&& store_y, const char* w0, const char* w1,
                                 std::int64_t os, std::int64_t os3, Turn turn) {
  using V = Vec<Real>;
  constexpr int kRow0 = kDup ? 2 : 1, kRow1 = kDup ? 8 : 4;
  V u[4][4];  // u[q1][r2]: first-stage output q1 of input column r2
#pragma GCC unroll 4
  for (int r2 = 0; r2 < 4; ++r2) {
    V x[4];
#pragma GCC unroll 4
    for (int r1 = 0; r1 < 4; ++r1) {
      x[r1] = load_x(4 * r1 + r2);
      if (r1 > 0) x[r1] = twiddle_at<kDup, Real>(x[r1], w0 + kRow0 * (r1 - 1) * os, os);
    }
    V y[4];
    butterfly4(x[0], x[1], x[2], x[3], turn, y);
#pragma GCC unroll 4
    for (int q1 = 0; q1 < 4; ++q1) u[q1][r2] = y[q1];
  }
#pragma GCC unroll 4
  for (int q1 = 0; q1 < 4; ++q1) {
    V t[4];
    t[0] = u[q1][0];
#pragma GCC unroll 4
    for (int r2 = 1; r2 < 4; ++r2) {
      const char* w = stream(w1 + kRow1 * (r2 - 1) * os, os, os3, q1);
      t[r2] = twiddle_at<kDup, Real>(u[q1][r2], w, 4 * os);
    }
    V y[4];
    butterfly4(t[0], t[1], t[2], t[3], turn, y);
#pragma GCC unroll 4
    for (int q2 = 0; q2 < 4; ++q2) store_y(4 * q2 + q1, y[q2]);
  }
}

// A stride that is a multiple of 2 KiB puts all sixteen streams of a row into one or two sets
// of a 12-way L1 cache, so a line is evicted before the next block of columns reads or writes
// its other half.
WISPEN_INLINE bool aliases_in_cache(std::int64_t stride_bytes) {
  return stride_bytes % 2048 == 0;
}

// Columns j and j + W of one group together: the first block's outputs wait on the stack
// until the second block's are stored beside them, so each output line is written in one go.
template <class Real, bool kScale, bool kDup, class Turn>
WISPEN_INLINE void radix16_column_pairs(const char* ip, char* op, const char* w0, const char* w1,
                                        int columns, std::int64_t is0, std::int64_t os0, Turn turn,
                                        Vec<Real> vscale) {
  using V = Vec<Real>;
  constexpr int W = kWidth<Real>;
  constexpr std::int64_t kStep = 2 * sizeof(Real) * W;
  auto scaled = [&](V y) { return kScale ? mul(y, vscale) : y; };
  for (int j = 0; j + 2 * W <= columns;
       j += 2 * W, ip += 2 * kStep, op += 2 * kStep, w0 += 2 * kStep, w1 += 2 * kStep) {
    std::int64_t is = is0, os = os0;
    launder(is);
    launder(os);
    const std::int64_t is3 = 3 * is, os3 = 3 * os;
    auto in_at = [&](int k) { return stream(ip + (k & ~3) * is, is, is3, k & 3); };
    auto out_at = [&](int k) { return stream(op + (k & ~3) * os, os, os3, k & 3); };
    V first[16];
    radix16_block<Real, kDup>([&](int k) { return load_at<Real>(in_at(k)); },
                              [&](int k, V y) { first[k] = scaled(y); }, w0, w1, os, os3, turn);
    radix16_block<Real, kDup>([&](int k) { return load_at<Real>(in_at(k) + kStep); },
                              [&](int k, V y) {
                                store_at<Real>(out_at(k), first[k]);
                                store_at<Real>(out_at(k) + kStep, scaled(y));
                              },
                              w0 + kStep, w1 + kStep, os, os3, turn);
  }
}

// Two radix-4 stages in one pass. Every stream is a base register plus a scaled index: the
// inputs x(r1, r2) at in + (4·r1 + r2)·(n/16), the outputs y(q1, q2) at out + (4·q2 + q1)·m,
// and the twiddles, which advance with the column like the data: in both blocks they lie a
// whole number of output strides (m values) apart. In units of that stride, tw_dup holds the
// real parts of w_r at 2·(r−1) and the imaginary parts at 2·(r−1) + 1 (span m), or at
// 8·(r−1) + q1 and 8·(r−1) + 4 + q1 (span 4m); tw_cplx holds w_r at r−1 (span m) or at
// 4·(r−1) + q1 (span 4m). So the loop carries four pointers and two strides instead of 47
// stream addresses.
// When the output stride aliases in the cache, column blocks go in pairs so that each output
// line is written once (radix16_column_pairs); aliasing input lines cost little, since the
// next block reads their other halves soon after.
template <class Real, bool kScale, bool kDup, class Turn>
void radix16_stage(const Real* in, Real* out, int n, int m, const Real* tw_s, const Real* tw_s1,
                   Turn turn, Real scale, const StepSlice* slice) {
  using V = Vec<Real>;
  constexpr int W = kWidth<Real>;
  constexpr std::int64_t kStep = 2 * sizeof(Real) * W;
  const std::int64_t is0 = static_cast<std::int64_t>(n / 16) * 2 * sizeof(Real);
  const std::int64_t os0 = static_cast<std::int64_t>(m) * 2 * sizeof(Real);
  const StepSlice range = slice_or_whole(slice, n / (16 * m), m);
  const V vscale = bcast<V>(scale);
  const bool pairs = m % (2 * W) == 0 && aliases_in_cache(os0);
  const int j0 = range.column_begin;
  for (int g = range.group_begin; g < range.group_end; ++g) {
    auto [ip, op, w0, w1] = group_streams<16>(in, out, tw_s, tw_s1, g, m, j0);
    if (pairs) {
      radix16_column_pairs<Real, kScale, kDup>(ip, op, w0, w1, range.column_end - j0, is0, os0,
                                               turn, vscale);
      continue;
    }
    for (int j = j0; j + W <= range.column_end;
         j += W, ip += kStep, op += kStep, w0 += kStep, w1 += kStep) {
      std::int64_t is = is0, os = os0;
      launder(is);
      launder(os);
      const std::int64_t is3 = 3 * is, os3 = 3 * os;
      radix16_block<Real, kDup>(
          [&](int k) { return load_at<Real>(stream(ip + (k & ~3) * is, is, is3, k & 3)); },
          [&](int k, V y) {
            store_at<Real>(stream(op + (k & ~3) * os, os, os3, k & 3), kScale ? mul(y, vscale) : y);
          },
          w0, w1, os, os3, turn);
    }
  }
}

// Runs a power-of-two stage kernel with its direction and scale test fixed at compile time.
template <template <class, bool, bool, class> class K, class Real, bool kDup, class... A>
void dispatch(const RotationMask* mask, Real scale, const StepSlice* slice, A... args) {
  const bool inverse = mask_is_inverse(mask, Real{});
  if (scale != Real(1)) {
    if (inverse) {
      K<Real, true, kDup, Turn<true>>::run(args..., Turn<true>{}, scale, slice);
    } else {
      K<Real, true, kDup, Turn<false>>::run(args..., Turn<false>{}, scale, slice);
    }
  } else if (inverse) {
    K<Real, false, kDup, Turn<true>>::run(args..., Turn<true>{}, scale, slice);
  } else {
    K<Real, false, kDup, Turn<false>>::run(args..., Turn<false>{}, scale, slice);
  }
}

template <class Real, bool kScale, bool kDup, class T>
struct Radix4Stage {
  static void run(const Real* in, Real* out, int n, int m, const Real* tw, T turn, Real scale,
                  const StepSlice* slice) {
    twiddled_stage<4, Real, kScale>(in, out, n, m, tw, turn, scale, slice);
  }
};
template <class Real, bool kScale, bool kDup, class T>
struct Radix8Stage {
  static void run(const Real* in, Real* out, int n, int m, const Real* tw, T turn, Real scale,
                  const StepSlice* slice) {
    twiddled_stage<8, Real, kScale>(in, out, n, m, tw, turn, scale, slice);
  }
};
template <class Real, bool kScale, bool kDup, class T>
struct Radix16Stage {
  static void run(const Real* in, Real* out, int n, int m, const Real* tw_s, const Real* tw_s1,
                  T turn, Real scale, const StepSlice* slice) {
    radix16_stage<Real, kScale, kDup>(in, out, n, m, tw_s, tw_s1, turn, scale, slice);
  }
};

template <class Real, bool kScale>
void radix2_stage(const Real* in, Real* out, int n, int m, const Real* tw, Real scale,
                  const StepSlice* slice) {
  using V = Vec<Real>;
  constexpr int W = kWidth<Real>;
  const std::int64_t half = n / 2;
  const StepSlice range = slice_or_whole(slice, n / (2 * m), m);
  const V vscale = bcast<V>(scale);
  for (int g = range.group_begin; g < range.group_end; ++g) {
    const Real* src = in + 2 * static_cast<std::int64_t>(g) * m;
    Real* dst = out + 2 * static_cast<std::int64_t>(g) * 2 * m;
    for (int j = range.column_begin; j + W <= range.column_end; j += W) {
      const V a = load_vec(src + 2 * j);
      const V b = cmul_interleaved(load_vec(src + 2 * (half + j)), load_vec(tw + 2 * j));
      const V y0 = add(a, b), y1 = sub(a, b);
      store(dst + 2 * j, kScale ? mul(y0, vscale) : y0);
      store(dst + 2 * (m + j), kScale ? mul(y1, vscale) : y1);
    }
  }
}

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
void radix4_stage(const std::complex<Real>* in, std::complex<Real>* out, int n, int m,
                  const Real* tw_s, const RotationMask* mask, Real scale, const StepSlice* slice) {
  static_assert(kBits == kKernelBits);
  dispatch<Radix4Stage, Real, false>(mask, scale, slice, reals(in), reals(out), n, m, tw_s);
}
template <class Real, int kBits>
void radix8_stage(const std::complex<Real>* in, std::complex<Real>* out, int n, int m,
                  const Real* tw_s, const RotationMask* mask, Real scale, const StepSlice* slice) {
  static_assert(kBits == kKernelBits);
  dispatch<Radix8Stage, Real, false>(mask, scale, slice, reals(in), reals(out), n, m, tw_s);
}
template <class Real, int kBits>
void radix16_stage(const std::complex<Real>* in, std::complex<Real>* out, int n, int m,
                   const Real* tw_s, const Real* tw_s1, const RotationMask* mask, Real scale,
                   const StepSlice* slice) {
  static_assert(kBits == kKernelBits);
  dispatch<Radix16Stage, Real, false>(mask, scale, slice, reals(in), reals(out), n, m, tw_s, tw_s1);
}
template <class Real, int kBits>
void radix16_stage_dup(const std::complex<Real>* in, std::complex<Real>* out, int n, int m,
                       const Real* tw_s, const Real* tw_s1, const RotationMask* mask, Real scale,
                       const StepSlice* slice) {
  static_assert(kBits == kKernelBits);
  dispatch<Radix16Stage, Real, true>(mask, scale, slice, reals(in), reals(out), n, m, tw_s, tw_s1);
}
template <class Real, int kBits>
void radix2_stage(const std::complex<Real>* in, std::complex<Real>* out, int n, int m,
                  const Real* tw, Real scale, const StepSlice* slice) {
  static_assert(kBits == kKernelBits);
  if (scale != Real(1)) {
    radix2_stage<Real, true>(reals(in), reals(out), n, m, tw, scale, slice);
  } else {
    radix2_stage<Real, false>(reals(in), reals(out), n, m, tw, scale, slice);
  }
}

template void radix8_stage<double, kKernelBits>(const c128* in, c128* out, int n, int m,
                                                const double* tw_s, const RotationMask* mask,
                                                double scale, const StepSlice*);
template void radix8_stage<float, kKernelBits>(const c64* in, c64* out, int n, int m,
                                               const float* tw_s, const RotationMask* mask,
                                               float scale, const StepSlice*);
template void radix16_stage<double, kKernelBits>(const c128* in, c128* out, int n, int m,
                                                 const double* tw_s, const double* tw_s1,
                                                 const RotationMask* mask, double scale,
                                                 const StepSlice*);
template void radix16_stage<float, kKernelBits>(const c64* in, c64* out, int n, int m,
                                                const float* tw_s, const float* tw_s1,
                                                const RotationMask* mask, float scale,
                                                const StepSlice*);
template void radix16_stage_dup<double, kKernelBits>(const c128* in, c128* out, int n, int m,
                                                     const double* tw_s, const double* tw_s1,
                                                     const RotationMask* mask, double scale,
                                                     const StepSlice*);
template void radix16_stage_dup<float, kKernelBits>(const c64* in, c64* out, int n, int m,
                                                    const float* tw_s, const float* tw_s1,
                                                    const RotationMask* mask, float scale,
                                                    const StepSlice*);
template void radix2_stage<double, kKernelBits>(const c128* in, c128* out, int n, int m,
                                                const double* tw, double scale, const StepSlice*);
template void radix2_stage<float, kKernelBits>(const c64* in, c64* out, int n, int m,
                                               const float* tw, float scale, const StepSlice*);
template void radix4_stage<double, kKernelBits>(const c128* in, c128* out, int n, int m,
                                                const double* tw_s, const RotationMask* mask,
                                                double scale, const StepSlice*);
template void radix4_stage<float, kKernelBits>(const c64* in, c64* out, int n, int m,
                                               const float* tw_s, const RotationMask* mask,
                                               float scale, const StepSlice*);

}  // namespace wispen
