// Twiddled power-of-two stages at span m >= W: radix 4, two radix-4 stages fused into one
// radix-16 pass, and radix 2. They vectorise over W adjacent columns, reading the interleaved
// tw_cplx twiddles (parts duplicated on the fly) or, for the radix-16 form that the schedule
// uses while the tables are small, the tw_dup twiddles. The direction is read from the
// rotation mask once per call and fixed at compile time. Also the direction's rotation masks.
#include <cstdint>
#include <cstring>

#include "engine/fft_butterflies.h"
#include "engine/fft_kernels.h"

namespace wispen {
namespace {

using namespace simd;

// The direction of a rotation mask: forward masks flip the imaginary lanes, so the first
// (real) lane of a double mask is clear, and bit 31 (the real part of a float) is set only in
// an inverse one.
WISPEN_INLINE bool mask_is_inverse(const RotationMask* mask, double) {
  return mask->word[0] != 0;
}
WISPEN_INLINE bool mask_is_inverse(const RotationMask* mask, float) {
  return (mask->word[0] & 0xFFFFFFFFu) != 0;
}

// Keeps v in a register as it is at this point: loop-invariant strides laundered once per
// iteration cannot be turned into one pointer per stream (which would spill), so every
// stream address stays a base register plus a scaled index.
template <class T>
WISPEN_INLINE void launder(T& v) {
  asm volatile("" : "+r"(v));
}

// Address of stream k = 0..3 of a row: base + k·s, with s and 3·s in registers.
WISPEN_INLINE const char* stream(const char* base, std::int64_t s, std::int64_t s3, int k) {
  return k == 0 ? base : k == 1 ? base + s : k == 2 ? base + 2 * s : base + s3;
}
WISPEN_INLINE char* stream(char* base, std::int64_t s, std::int64_t s3, int k) {
  return k == 0 ? base : k == 1 ? base + s : k == 2 ? base + 2 * s : base + s3;
}

template <class Real>
WISPEN_INLINE Vec<Real> load_at(const char* p) {
  return load(reinterpret_cast<const Real*>(p));
}
template <class Real>
WISPEN_INLINE void store_at(char* p, Vec<Real> v) {
  store(reinterpret_cast<Real*>(p), v);
}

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

template <class Real, bool kScale, class Turn>
void radix4_stage(const Real* in, Real* out, int n, int m, const Real* tw, Turn turn, Real scale) {
  using V = Vec<Real>;
  constexpr int W = kWidth<Real>;
  constexpr std::int64_t kStep = 2 * sizeof(Real) * W;  // bytes per W columns
  const std::int64_t is0 = static_cast<std::int64_t>(n / 4) * 2 * sizeof(Real);
  const std::int64_t os0 = static_cast<std::int64_t>(m) * 2 * sizeof(Real);
  const int groups = n / (4 * m);
  const V vscale = bcast<V>(scale);
  for (int g = 0; g < groups; ++g) {
    const char* ip = reinterpret_cast<const char*>(in + 2 * static_cast<std::int64_t>(g) * m);
    char* op = reinterpret_cast<char*>(out + 2 * static_cast<std::int64_t>(g) * 4 * m);
    const char* w = reinterpret_cast<const char*>(tw);
    for (int j = 0; j + W <= m; j += W, ip += kStep, op += kStep, w += kStep) {
      std::int64_t is = is0, os = os0;
      launder(is);
      launder(os);
      const std::int64_t is3 = 3 * is, os3 = 3 * os;
      const V x0 = load_at<Real>(ip);
      const V x1 = twiddle_at<false, Real>(load_at<Real>(ip + is), w, 0);
      const V x2 = twiddle_at<false, Real>(load_at<Real>(ip + 2 * is), w + os, 0);
      const V x3 = twiddle_at<false, Real>(load_at<Real>(ip + is3), w + 2 * os, 0);
      V y[4];
      butterfly4(x0, x1, x2, x3, turn, y);
      for (int q = 0; q < 4; ++q) {
        store_at<Real>(stream(op, os, os3, q), kScale ? mul(y[q], vscale) : y[q]);
      }
    }
  }
}

// Two radix-4 stages in one pass. Every stream is a base register plus a scaled index: the
// inputs x(r1, r2) at in + (4·r1 + r2)·(n/16), the outputs y(q1, q2) at out + (4·q2 + q1)·m,
// and the twiddles, which advance with the column like the data: in both blocks they lie a
// whole number of output strides (m values) apart. So the loop carries four pointers and four
// strides instead of 47 stream addresses.
template <class Real, bool kScale, bool kDup, class Turn>
void radix16_stage(const Real* in, Real* out, int n, int m, const Real* tw_s, const Real* tw_s1,
                   Turn turn, Real scale) {
  using V = Vec<Real>;
  constexpr int W = kWidth<Real>;
  constexpr std::int64_t kStep = 2 * sizeof(Real) * W;
  const std::int64_t is0 = static_cast<std::int64_t>(n / 16) * 2 * sizeof(Real);
  const std::int64_t os0 = static_cast<std::int64_t>(m) * 2 * sizeof(Real);
  const int groups = n / (16 * m);
  const V vscale = bcast<V>(scale);
  // In units of os: tw_dup holds w_r's real parts at 2·(r−1) and imaginary parts at 2·(r−1)+1
  // (span m), or at 8·(r−1) + q1 and 8·(r−1) + 4 + q1 (span 4m); tw_cplx holds w_r at r−1
  // (span m) or 4·(r−1) + q1 (span 4m).
  constexpr int kRow0 = kDup ? 2 : 1, kRow1 = kDup ? 8 : 4;
  for (int g = 0; g < groups; ++g) {
    const char* ip = reinterpret_cast<const char*>(in + 2 * static_cast<std::int64_t>(g) * m);
    char* op = reinterpret_cast<char*>(out + 2 * static_cast<std::int64_t>(g) * 16 * m);
    const char* w0 = reinterpret_cast<const char*>(tw_s);
    const char* w1 = reinterpret_cast<const char*>(tw_s1);
    for (int j = 0; j + W <= m; j += W, ip += kStep, op += kStep, w0 += kStep, w1 += kStep) {
      std::int64_t is = is0, os = os0;
      launder(is);
      launder(os);
      const std::int64_t is3 = 3 * is, os3 = 3 * os;
      V u[4][4];  // u[q1][r2]: first-stage output q1 of input column r2
      for (int r2 = 0; r2 < 4; ++r2) {
        V x[4];
        for (int r1 = 0; r1 < 4; ++r1) {
          const char* row = ip + 4 * r1 * is;
          x[r1] = load_at<Real>(stream(row, is, is3, r2));
          if (r1 > 0) x[r1] = twiddle_at<kDup, Real>(x[r1], w0 + kRow0 * (r1 - 1) * os, os);
        }
        V y[4];
        butterfly4(x[0], x[1], x[2], x[3], turn, y);
        for (int q1 = 0; q1 < 4; ++q1) u[q1][r2] = y[q1];
      }
      for (int q1 = 0; q1 < 4; ++q1) {
        V t[4];
        t[0] = u[q1][0];
        for (int r2 = 1; r2 < 4; ++r2) {
          const char* w = stream(w1 + kRow1 * (r2 - 1) * os, os, os3, q1);
          t[r2] = twiddle_at<kDup, Real>(u[q1][r2], w, 4 * os);
        }
        V y[4];
        butterfly4(t[0], t[1], t[2], t[3], turn, y);
        for (int q2 = 0; q2 < 4; ++q2) {
          store_at<Real>(stream(op + 4 * q2 * os, os, os3, q1), kScale ? mul(y[q2], vscale) : y[q2]);
        }
      }
    }
  }
}

// Runs a power-of-two stage kernel with its direction and scale test fixed at compile time.
template <template <class, bool, bool, class> class K, class Real, bool kDup, class... A>
void dispatch(const RotationMask* mask, Real scale, A... args) {
  const bool inverse = mask_is_inverse(mask, Real{});
  if (scale != Real(1)) {
    if (inverse) {
      K<Real, true, kDup, Turn<true>>::run(args..., Turn<true>{}, scale);
    } else {
      K<Real, true, kDup, Turn<false>>::run(args..., Turn<false>{}, scale);
    }
  } else if (inverse) {
    K<Real, false, kDup, Turn<true>>::run(args..., Turn<true>{}, scale);
  } else {
    K<Real, false, kDup, Turn<false>>::run(args..., Turn<false>{}, scale);
  }
}

template <class Real, bool kScale, bool kDup, class T>
struct Radix4Stage {
  static void run(const Real* in, Real* out, int n, int m, const Real* tw, T turn, Real scale) {
    radix4_stage<Real, kScale>(in, out, n, m, tw, turn, scale);
  }
};
template <class Real, bool kScale, bool kDup, class T>
struct Radix16Stage {
  static void run(const Real* in, Real* out, int n, int m, const Real* tw_s, const Real* tw_s1,
                  T turn, Real scale) {
    radix16_stage<Real, kScale, kDup>(in, out, n, m, tw_s, tw_s1, turn, scale);
  }
};

template <class Real, bool kScale>
void radix2_stage(const Real* in, Real* out, int n, int m, const Real* tw, Real scale) {
  using V = Vec<Real>;
  constexpr int W = kWidth<Real>;
  const std::int64_t half = n / 2;
  const int groups = n / (2 * m);
  const V vscale = bcast<V>(scale);
  for (int g = 0; g < groups; ++g) {
    const Real* src = in + 2 * static_cast<std::int64_t>(g) * m;
    Real* dst = out + 2 * static_cast<std::int64_t>(g) * 2 * m;
    for (int j = 0; j + W <= m; j += W) {
      const V a = load(src + 2 * j);
      const V b = cmul_interleaved(load(src + 2 * (half + j)), load(tw + 2 * j));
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

RotationMask rotation_mask_f64(bool inverse) {
  constexpr std::uint64_t kSign = 1ull << 63;
  return inverse ? RotationMask{{kSign, 0, kSign, 0}} : RotationMask{{0, kSign, 0, kSign}};
}

RotationMask rotation_mask_f32(bool inverse) {
  constexpr std::uint64_t kImag = 1ull << 63, kReal = 1ull << 31;
  const std::uint64_t w = inverse ? kReal : kImag;
  return RotationMask{{w, w, w, w}};
}

void radix4_stage_f64(const c128* in, c128* out, int n, int m, const double* tw_s,
                      const RotationMask* mask, double scale) {
  dispatch<Radix4Stage, double, false>(mask, scale, reals(in), reals(out), n, m, tw_s);
}
void radix4_stage_f32(const c64* in, c64* out, int n, int m, const float* tw_s,
                      const RotationMask* mask, float scale) {
  dispatch<Radix4Stage, float, false>(mask, scale, reals(in), reals(out), n, m, tw_s);
}
void radix16_stage_f64(const c128* in, c128* out, int n, int m, const double* tw_s,
                       const double* tw_s1, const RotationMask* mask, double scale) {
  dispatch<Radix16Stage, double, false>(mask, scale, reals(in), reals(out), n, m, tw_s, tw_s1);
}
void radix16_stage_dup_f64(const c128* in, c128* out, int n, int m, const double* tw_s,
                           const double* tw_s1, const RotationMask* mask, double scale) {
  dispatch<Radix16Stage, double, true>(mask, scale, reals(in), reals(out), n, m, tw_s, tw_s1);
}
void radix16_stage_f32(const c64* in, c64* out, int n, int m, const float* tw_s, const float* tw_s1,
                       const RotationMask* mask, float scale) {
  dispatch<Radix16Stage, float, false>(mask, scale, reals(in), reals(out), n, m, tw_s, tw_s1);
}
void radix16_stage_dup_f32(const c64* in, c64* out, int n, int m, const float* tw_s,
                           const float* tw_s1, const RotationMask* mask, float scale) {
  dispatch<Radix16Stage, float, true>(mask, scale, reals(in), reals(out), n, m, tw_s, tw_s1);
}
void radix2_stage_f64(const c128* in, c128* out, int n, int m, const double* tw, double scale) {
  if (scale != 1.0) {
    radix2_stage<double, true>(reals(in), reals(out), n, m, tw, scale);
  } else {
    radix2_stage<double, false>(reals(in), reals(out), n, m, tw, scale);
  }
}
void radix2_stage_f32(const c64* in, c64* out, int n, int m, const float* tw, float scale) {
  if (scale != 1.0f) {
    radix2_stage<float, true>(reals(in), reals(out), n, m, tw, scale);
  } else {
    radix2_stage<float, false>(reals(in), reals(out), n, m, tw, scale);
  }
}

}  // namespace wispen
