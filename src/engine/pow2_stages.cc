// Twiddled power-of-two stages at span m >= W: radix 4, two radix-4 stages fused into one
// radix-16 pass, and radix 2. They vectorise over W adjacent columns, reading the interleaved
// tw_cplx twiddles and duplicating their parts on the fly. Also the direction's rotation masks.
#include <cstdint>
#include <cstring>

#include "engine/fft_butterflies.h"
#include "engine/fft_kernels.h"

namespace wispen {
namespace {

using namespace simd;

template <class Real>
Vec<Real> load_mask(const RotationMask* mask) {
  return load(reinterpret_cast<const Real*>(mask->word));
}

// x · w_r[j] of a stage of span `span`, read from the interleaved tw_cplx block (parts
// duplicated on the fly) or from the tw_dup block (parts stored twice: no shuffle).
template <bool kDup, class V, class Real>
WISPEN_INLINE V twiddle(V x, const Real* tw, std::int64_t span, int r, std::int64_t j) {
  if constexpr (kDup) {
    const Real* w = tw + 2 * (2 * (r - 1) * span + j);
    return cmul_dup(x, load(w), load(w + 2 * span));
  } else {
    return cmul_interleaved(x, load(tw + 2 * ((r - 1) * span + j)));
  }
}

template <class Real, bool kScale, bool kDup = false>
void radix4_stage(const Real* in, Real* out, int n, int m, const Real* tw, const RotationMask* mask,
                  Real scale) {
  using V = Vec<Real>;
  constexpr int W = kWidth<Real>;
  const std::int64_t quarter = n / 4;
  const int groups = n / (4 * m);
  const V rot = load_mask<Real>(mask);
  const V vscale = bcast<V>(scale);
  for (int g = 0; g < groups; ++g) {
    const Real* src = in + 2 * static_cast<std::int64_t>(g) * m;
    Real* dst = out + 2 * static_cast<std::int64_t>(g) * 4 * m;
    for (int j = 0; j + W <= m; j += W) {
      const V x0 = load(src + 2 * j);
      const V x1 = twiddle<kDup>(load(src + 2 * (quarter + j)), tw, m, 1, j);
      const V x2 = twiddle<kDup>(load(src + 2 * (2 * quarter + j)), tw, m, 2, j);
      const V x3 = twiddle<kDup>(load(src + 2 * (3 * quarter + j)), tw, m, 3, j);
      V y[4];
      butterfly4(x0, x1, x2, x3, rot, y);
      for (int q = 0; q < 4; ++q) {
        store(dst + 2 * (static_cast<std::int64_t>(q) * m + j), kScale ? mul(y[q], vscale) : y[q]);
      }
    }
  }
}

// The sixteen input streams, sixteen output streams and fifteen twiddle streams are addressed
// through loop-invariant offset tables: with that many streams, per-stream pointers would not
// fit the integer registers and the loop would spend more instructions on addresses than on
// arithmetic.
template <class Real, bool kScale, bool kDup>
void radix16_stage(const Real* in, Real* out, int n, int m, const Real* tw_s, const Real* tw_s1,
                   const RotationMask* mask, Real scale) {
  using V = Vec<Real>;
  constexpr int W = kWidth<Real>;
  const std::int64_t sixteenth = n / 16;
  const std::int64_t span = m;
  const int groups = n / (16 * m);
  const V rot = load_mask<Real>(mask);
  const V vscale = bcast<V>(scale);
  struct {
    std::int64_t in[16], out[16], tw0[3], tw1[4][3];
  } off;
  std::int64_t(&in_off)[16] = off.in;
  std::int64_t(&out_off)[16] = off.out;
  std::int64_t(&tw0_off)[3] = off.tw0;
  std::int64_t(&tw1_off)[4][3] = off.tw1;
  for (int k = 0; k < 16; ++k) {
    in_off[k] = 2 * k * sixteenth;
    out_off[k] = 2 * k * span;
  }
  // Offset of w_r at column 0 in a block of span M: the real part (dup) or the value (cplx).
  auto tw_offset = [](std::int64_t M, int r) { return kDup ? 4 * (r - 1) * M : 2 * (r - 1) * M; };
  for (int r = 1; r < 4; ++r) {
    tw0_off[r - 1] = tw_offset(span, r);
    for (int q1 = 0; q1 < 4; ++q1) tw1_off[q1][r - 1] = tw_offset(4 * span, r) + 2 * q1 * span;
  }
  auto twiddle_at = [](V x, const Real* w, std::int64_t M) {
    if constexpr (kDup) {
      return cmul_dup(x, load(w), load(w + 2 * M));
    } else {
      return cmul_interleaved(x, load(w));
    }
  };
  for (int g = 0; g < groups; ++g) {
    const Real* src = in + 2 * static_cast<std::int64_t>(g) * m;
    Real* dst = out + 2 * static_cast<std::int64_t>(g) * 16 * m;
    for (int j = 0; j + W <= m; j += W) {
      reload_offsets(&off);
      const Real* p = src + 2 * j;
      const Real* w0 = tw_s + 2 * j;
      const Real* w1 = tw_s1 + 2 * j;
      V u[4][4];  // u[q1][r2]: first stage output q1 of input column r2
      for (int r2 = 0; r2 < 4; ++r2) {
        V x[4];
        x[0] = load(p + in_off[r2]);
        for (int r1 = 1; r1 < 4; ++r1) {
          x[r1] = twiddle_at(load(p + in_off[4 * r1 + r2]), w0 + tw0_off[r1 - 1], span);
        }
        V y[4];
        butterfly4(x[0], x[1], x[2], x[3], rot, y);
        for (int q1 = 0; q1 < 4; ++q1) u[q1][r2] = y[q1];
      }
      Real* d = dst + 2 * j;
      for (int q1 = 0; q1 < 4; ++q1) {
        const V t1 = twiddle_at(u[q1][1], w1 + tw1_off[q1][0], 4 * span);
        const V t2 = twiddle_at(u[q1][2], w1 + tw1_off[q1][1], 4 * span);
        const V t3 = twiddle_at(u[q1][3], w1 + tw1_off[q1][2], 4 * span);
        V y[4];
        butterfly4(u[q1][0], t1, t2, t3, rot, y);
        for (int q2 = 0; q2 < 4; ++q2) {
          store(d + out_off[4 * q2 + q1], kScale ? mul(y[q2], vscale) : y[q2]);
        }
      }
    }
  }
}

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
  if (scale != 1.0) {
    radix4_stage<double, true>(reals(in), reals(out), n, m, tw_s, mask, scale);
  } else {
    radix4_stage<double, false>(reals(in), reals(out), n, m, tw_s, mask, scale);
  }
}
void radix4_stage_f32(const c64* in, c64* out, int n, int m, const float* tw_s,
                      const RotationMask* mask, float scale) {
  if (scale != 1.0f) {
    radix4_stage<float, true>(reals(in), reals(out), n, m, tw_s, mask, scale);
  } else {
    radix4_stage<float, false>(reals(in), reals(out), n, m, tw_s, mask, scale);
  }
}
void radix16_stage_f64(const c128* in, c128* out, int n, int m, const double* tw_s,
                       const double* tw_s1, const RotationMask* mask, double scale) {
  if (scale != 1.0) {
    radix16_stage<double, true, false>(reals(in), reals(out), n, m, tw_s, tw_s1, mask, scale);
  } else {
    radix16_stage<double, false, false>(reals(in), reals(out), n, m, tw_s, tw_s1, mask, scale);
  }
}
void radix16_stage_dup_f64(const c128* in, c128* out, int n, int m, const double* tw_s,
                           const double* tw_s1, const RotationMask* mask, double scale) {
  if (scale != 1.0) {
    radix16_stage<double, true, true>(reals(in), reals(out), n, m, tw_s, tw_s1, mask, scale);
  } else {
    radix16_stage<double, false, true>(reals(in), reals(out), n, m, tw_s, tw_s1, mask, scale);
  }
}
void radix16_stage_f32(const c64* in, c64* out, int n, int m, const float* tw_s, const float* tw_s1,
                       const RotationMask* mask, float scale) {
  if (scale != 1.0f) {
    radix16_stage<float, true, false>(reals(in), reals(out), n, m, tw_s, tw_s1, mask, scale);
  } else {
    radix16_stage<float, false, false>(reals(in), reals(out), n, m, tw_s, tw_s1, mask, scale);
  }
}
void radix16_stage_dup_f32(const c64* in, c64* out, int n, int m, const float* tw_s,
                           const float* tw_s1, const RotationMask* mask, float scale) {
  if (scale != 1.0f) {
    radix16_stage<float, true, true>(reals(in), reals(out), n, m, tw_s, tw_s1, mask, scale);
  } else {
    radix16_stage<float, false, true>(reals(in), reals(out), n, m, tw_s, tw_s1, mask, scale);
  }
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
