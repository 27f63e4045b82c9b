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

template <class Real, bool kScale>
void radix4_stage(const Real* in, Real* out, int n, int m, const Real* tw,
                  const RotationMask* mask, Real scale) {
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
      const V x1 = cmul_interleaved(load(src + 2 * (quarter + j)), load(tw + 2 * j));
      const V x2 = cmul_interleaved(load(src + 2 * (2 * quarter + j)), load(tw + 2 * (m + j)));
      const V x3 =
          cmul_interleaved(load(src + 2 * (3 * quarter + j)), load(tw + 2 * (2 * m + j)));
      V y[4];
      butterfly4(x0, x1, x2, x3, rot, y);
      for (int q = 0; q < 4; ++q) {
        store(dst + 2 * (static_cast<std::int64_t>(q) * m + j), kScale ? mul(y[q], vscale) : y[q]);
      }
    }
  }
}

template <class Real, bool kScale>
void radix16_stage(const Real* in, Real* out, int n, int m, const Real* tw_s, const Real* tw_s1,
                   const RotationMask* mask, Real scale) {
  using V = Vec<Real>;
  constexpr int W = kWidth<Real>;
  const std::int64_t sixteenth = n / 16;
  const int groups = n / (16 * m);
  const V rot = load_mask<Real>(mask);
  const V vscale = bcast<V>(scale);
  for (int g = 0; g < groups; ++g) {
    const Real* src = in + 2 * static_cast<std::int64_t>(g) * m;
    Real* dst = out + 2 * static_cast<std::int64_t>(g) * 16 * m;
    for (int j = 0; j + W <= m; j += W) {
      V u[4][4];  // u[q1][r2]: first stage output q1 of input column r2
      for (int r2 = 0; r2 < 4; ++r2) {
        V x[4];
        for (int r1 = 0; r1 < 4; ++r1) {
          x[r1] = load(src + 2 * ((4 * r1 + r2) * sixteenth + j));
          if (r1 > 0) x[r1] = cmul_interleaved(x[r1], load(tw_s + 2 * ((r1 - 1) * m + j)));
        }
        V y[4];
        butterfly4(x[0], x[1], x[2], x[3], rot, y);
        for (int q1 = 0; q1 < 4; ++q1) u[q1][r2] = y[q1];
      }
      for (int q1 = 0; q1 < 4; ++q1) {
        const Real* w = tw_s1 + 2 * (static_cast<std::int64_t>(q1) * m + j);
        const std::int64_t step = 2 * 4 * static_cast<std::int64_t>(m);
        const V t1 = cmul_interleaved(u[q1][1], load(w));
        const V t2 = cmul_interleaved(u[q1][2], load(w + step));
        const V t3 = cmul_interleaved(u[q1][3], load(w + 2 * step));
        V y[4];
        butterfly4(u[q1][0], t1, t2, t3, rot, y);
        for (int q2 = 0; q2 < 4; ++q2) {
          store(dst + 2 * (static_cast<std::int64_t>(4 * q2 + q1) * m + j),
                kScale ? mul(y[q2], vscale) : y[q2]);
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
    radix16_stage<double, true>(reals(in), reals(out), n, m, tw_s, tw_s1, mask, scale);
  } else {
    radix16_stage<double, false>(reals(in), reals(out), n, m, tw_s, tw_s1, mask, scale);
  }
}
void radix16_stage_f32(const c64* in, c64* out, int n, int m, const float* tw_s,
                       const float* tw_s1, const RotationMask* mask, float scale) {
  if (scale != 1.0f) {
    radix16_stage<float, true>(reals(in), reals(out), n, m, tw_s, tw_s1, mask, scale);
  } else {
    radix16_stage<float, false>(reals(in), reals(out), n, m, tw_s, tw_s1, mask, scale);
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
