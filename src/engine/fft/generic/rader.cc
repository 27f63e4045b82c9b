// Rader's algorithm (C. M. Rader, 1968) as a lane stage. For each column the p twiddled inputs
// t_r give Y_0 = Σ t_r and, for q = g^(−i), Y_q = t_0 + (a ⊛ b)_i with a_i = t_(g^i) and
// b_i = exp(σ·2πi·g^(−i)/p): a cyclic convolution of length L = p − 1, computed as a forward
// L-point transform, a product with the plan's kernel spectrum and an inverse transform. For
// p = 17 both transforms are single radix-16 kernel calls that fold in the input permutation
// and the kernel product; otherwise they run through the mixed-radix driver.

#include "engine/fft/generic/rader.h"

#include <cmath>
#include <memory>

#include "engine/base/table_cache.h"
#include "engine/fft/generic/mixed_radix.h"
#include "engine/fft/generic/mixed_radix_kernels.h"
#include "engine/fft/twiddles.h"
#include "engine/simd/lane_vector.h"

namespace wispen {

namespace {

// Square-and-multiply over the bits of exp. Both factors stay below mod, so with mod inside the
// int range every product fits in 64 bits before it is reduced. For 3^8 mod 17 the base runs 3, 9,
// 13, 16 and the single set bit picks 16.
int64_t power_mod(int64_t base, int64_t exp, int64_t mod) {
  int64_t result = 1;
  base %= mod;
  while (exp > 0) {
    if (exp & 1) result = result * base % mod;
    base = base * base % mod;
    exp >>= 1;
  }
  return result;
}

// Fills in everything the stage needs that does not depend on the data. The direction enters
// through the sign of the chirp angle alone; the spectrum of that chirp is a forward transform for
// both directions, because the stage runs the same forward-then-inverse pair either way.
template <class Real>
std::unique_ptr<RaderPlan<Real>> build_rader_plan(int p, bool inverse) {
  auto plan = std::make_unique<RaderPlan<Real>>();
  const int len = p - 1;
  const int64_t g = smallest_primitive_root(p);
  plan->p = p;
  plan->len = len;
  plan->perm.resize(len);
  plan->inv_perm.resize(len);
  plan->perm[0] = 1;
  // Each power comes from the one before, and the int64 g widens the product. For p = 17, g = 3
  // this gives 1, 3, 9, 10, 13, ..., 6: every residue from 1 to 16 once, never 0.
  for (int i = 1; i < len; ++i) plan->perm[i] = static_cast<int32_t>(plan->perm[i - 1] * g % p);
  plan->inv_perm[0] = 1;
  // Since g^len = 1 mod p, g^(−i) equals g^(len − i), so the inverse powers are the same table
  // read backwards. Entry 0 is set apart because perm[len] does not exist. For p = 17, inv_perm[1]
  // = perm[15] = 6, and 3·6 = 18 = 1 mod 17.
  for (int i = 1; i < len; ++i) plan->inv_perm[i] = plan->perm[len - i];
  plan->radices = mixed_radix_factors(len);

  const double s = inverse ? 6.283185307179586 : -6.283185307179586;
  std::vector<std::complex<double>> chirp(len), roots(len);
  for (int i = 0; i < len; ++i) {
    const double theta = (plan->inv_perm[i] * s) * (1.0 / p);
    chirp[i] = {std::cos(theta), std::sin(theta)};
  }
  // The angle of term (i, k) depends only on (i·k) mod L, so its sine and cosine come from a
  // table of the L residues; the sums are the plain direct DFT.
  for (int r = 0; r < len; ++r) {
    const double phi = (r * -6.283185307179586) * (1.0 / len);
    roots[r] = {std::cos(phi), std::sin(phi)};
  }
  plan->kernel_re.resize(len);
  plan->kernel_im.resize(len);
  for (int k = 0; k < len; ++k) {
    double re = 0, im = 0;
    int64_t r = 0;
    for (int i = 0; i < len; ++i) {
      const std::complex<double> w = roots[r], b = chirp[i];
      re += w.real() * b.real() - w.imag() * b.imag();
      im += w.imag() * b.real() + w.real() * b.imag();
      // r follows (i·k) mod L without a multiplication; r and k are both below L, so one
      // subtraction is enough.
      r += k;
      if (r >= len) r -= len;
    }
    // The sums are kept in double and rounded once here, also for float plans. The spectrum is
    // left unscaled; the stage applies the factor 1/L itself.
    plan->kernel_re[k] = Real(re);
    plan->kernel_im[k] = Real(im);
  }
  return plan;
}

template <class Real>
const RaderPlan<Real>* cached_rader_plan(int32_t p, bool inverse) {
  using Cache = TableCache<uint64_t, RaderPlan<Real>>;
  static Cache* cache = new Cache([](const RaderPlan<Real>& p) {
    return vector_bytes(p.perm, p.inv_perm, p.radices, p.kernel_re, p.kernel_im);
  });  // never destroyed: plans outlive every thread
  thread_local LastHit<uint64_t, RaderPlan<Real>> slot;
  // Doubling p leaves the low bit free for the direction, so the two plans of one prime get
  // different keys. Precision needs no bit, as each Real has its own cache.
  const uint64_t key = static_cast<uint64_t>(static_cast<int64_t>(p)) * 2u + (inverse ? 1u : 0u);
  return cached_lookup(*cache, slot, key, [&] { return build_rader_plan<Real>(p, inverse); });
}

// Precision-specific calls of the stage.
void radix16(const double* a, const double* b, double* c, double* d, const std::complex<double>* tw,
             bool inverse, const double* pre_re, const double* pre_im, const int* gather) {
  // With n = 16 and span 1 there is a single position, u = 0 and j = 0, so one call is the
  // complete 16-point transform of a lane block.
  lane_radix16_stage_f64(a, b, c, d, 16, 1, tw, 16, inverse, pre_re, pre_im, gather);
}
void radix16(const float* a, const float* b, float* c, float* d, const std::complex<double>* tw,
             bool inverse, const float* pre_re, const float* pre_im, const int* gather) {
  lane_radix16_stage_f32(a, b, c, d, 16, 1, tw, 16, inverse, pre_re, pre_im, gather);
}
// Returns true when the result ended in the b arrays and false when it ended in the a arrays;
// callers must look before reading.
bool inner_fft(double* a_re, double* a_im, double* b_re, double* b_im, int n,
               const std::vector<int>& radices, const std::complex<double>* tw, bool inverse,
               AlignedVector<double>* aux) {
  return mixed_radix_fft_f64(a_re, a_im, b_re, b_im, n, radices, tw, inverse, aux);
}
bool inner_fft(float* a_re, float* a_im, float* b_re, float* b_im, int n,
               const std::vector<int>& radices, const std::complex<double>* tw, bool inverse,
               AlignedVector<float>* aux) {
  return mixed_radix_fft_f32(a_re, a_im, b_re, b_im, n, radices, tw, inverse, aux);
}

// Works column by column: twiddle and sum the inputs, convolve them with the chirp, then scatter
// the outputs. Outputs of one column land on positions that later columns still read, so src and
// dst must not overlap.
template <class Real>
void run_rader_stage(const Real* src_re, const Real* src_im, Real* dst_re, Real* dst_im, int n,
                     int p, int m, const std::complex<double>* tw, int n_tw, bool inverse,
                     const RaderPlan<Real>* plan, AlignedVector<Real>* aux) {
  using namespace lane;
  using C = Cplx<Vec<Real>>;
  constexpr int V = kLanes<Real>;
  thread_local AlignedVector<Real> inner_scratch;
  const int len = p - 1;
  // Room for p positions in a and len each in b and c, real and imaginary: for p = 17 in double,
  // (17 + 32)·2·8 = 784 values. The pointers below are taken after the resize because it may move
  // the storage.
  aux->resize(static_cast<size_t>(p + 2 * len) * 2 * V);
  // Work areas, each a lane block with its real array followed by its imaginary array.
  Real* a_re = aux->data();
  Real* a_im = a_re + static_cast<size_t>(p) * V;
  Real* b_re = a_im + static_cast<size_t>(p) * V;
  Real* b_im = b_re + static_cast<size_t>(len) * V;
  Real* c_re = b_im + static_cast<size_t>(len) * V;
  Real* c_im = c_re + static_cast<size_t>(len) * V;
  const std::complex<double>* tw_len = twiddle_table(len).data();
  const int64_t stride = n / p;
  // Scales r·j to the full table. As r < p and j < m, the index stays below n_tw.
  const int64_t groups_step = n_tw / (int64_t(p) * m);
  const double conj = inverse ? -1.0 : 1.0;
  const auto inv_len = broadcast(Real(1.0 / len));
  const Real* k_re = plan->kernel_re.data();
  const Real* k_im = plan->kernel_im.data();

  for (int64_t idx = 0; idx < stride; ++idx) {
    const int64_t u = idx / m, j = idx % m;
    C y0 = load_pos(src_re, src_im, idx);
    store_pos(a_re, a_im, 0, y0);
    for (int r = 1; r < p; ++r) {
      C x = load_pos(src_re, src_im, r * stride + idx);
      // At j = 0 the twiddle is 1, so the multiplication is skipped; with m = 1 that holds for
      // every column.
      if (j != 0) {
        const std::complex<double> w = tw[(groups_step * r * j) % n_tw];
        x = cmul(x, broadcast(Real(w.real())), broadcast(Real(conj * w.imag())));
      }
      store_pos(a_re, a_im, r, x);
      // y0 gathers the DC output on the way, while a keeps the separate t_r for the convolution.
      y0 = y0 + x;
    }
    const Real* conv_re;
    const Real* conv_im;
    if (len == 16) {
      // The gather list holds 1 to 16, so t_0 stays out of the convolution. The false and true of
      // these two calls belong to the inner transform pair and do not follow the outer direction.
      radix16(a_re, a_im, c_re, c_im, tw_len, false, nullptr, nullptr, plan->perm.data());
      radix16(c_re, c_im, b_re, b_im, tw_len, true, k_re, k_im, nullptr);
      conv_re = b_re, conv_im = b_im;
    } else {
      for (int i = 0; i < len; ++i) {
        store_pos(b_re, b_im, i, load_pos(a_re, a_im, plan->perm[i]));
      }
      const bool in_c =
          inner_fft(b_re, b_im, c_re, c_im, len, plan->radices, tw_len, false, &inner_scratch);
      Real* res_re = in_c ? c_re : b_re;
      Real* res_im = in_c ? c_im : b_im;
      Real* oth_re = in_c ? b_re : c_re;
      Real* oth_im = in_c ? b_im : c_im;
      // The product goes into the array pair that does not hold the spectrum, which then serves as
      // input of the inverse transform while the other pair is its second buffer.
      for (int i = 0; i < len; ++i) {
        store_pos(oth_re, oth_im, i,
                  cmul(load_pos(res_re, res_im, i), broadcast(k_re[i]), broadcast(k_im[i])));
      }
      const bool in_res = inner_fft(oth_re, oth_im, res_re, res_im, len, plan->radices, tw_len,
                                    true, &inner_scratch);
      conv_re = in_res ? res_re : oth_re;
      conv_im = in_res ? res_im : oth_im;
    }
    // Output q of this column belongs at out + q·m. With p = 17, m = 1 and idx = 2, out is 34, and
    // i = 1 writes to 34 + 6 = 40.
    const int64_t out = u * p * m + j;
    store_pos(dst_re, dst_im, out, y0);
    const C t0 = load_pos(a_re, a_im, 0);
    for (int i = 0; i < len; ++i) {
      const C c = load_pos(conv_re, conv_im, i);
      // The fused step applies the 1/L that the unscaled transform pair still owes and adds t_0.
      // inv_perm covers 1 to p − 1 once each, so together with y0 every output is written.
      store_pos(dst_re, dst_im, out + int64_t(plan->inv_perm[i]) * m,
                C{fmadd(c.re, inv_len, t0.re), fmadd(c.im, inv_len, t0.im)});
    }
  }
}

}  // namespace

// g generates all residues exactly when g^((p−1)/f) differs from 1 for each prime factor f of p −
// 1, so only those exponents are tested. For p = 17 the only factor is 2: 2^8 = 1 rejects 2, 3^8 =
// 16 accepts 3.
int smallest_primitive_root(int p) {
  std::vector<int64_t> factors;
  int64_t rest = int64_t(p) - 1;
  for (int64_t d = 2; d * d <= rest; ++d) {
    if (rest % d == 0) {
      factors.push_back(d);
      while (rest % d == 0) rest /= d;
    }
  }
  // What remains above 1 has no divisor up to its root and is itself prime: 22 leaves 11.
  if (rest > 1) factors.push_back(rest);
  for (int64_t g = 2; g < p; ++g) {
    bool primitive = true;
    for (int64_t f : factors) {
      if (power_mod(g, (p - 1) / f, p) == 1) {
        primitive = false;
        break;
      }
    }
    if (primitive) return static_cast<int>(g);
  }
  return 2;
}

template <class Real>
const RaderPlan<Real>* rader_plan(int32_t p, bool inverse) {
  return cached_rader_plan<Real>(p, inverse);
}

template <class Real>
void rader_stage(const Real* src_re, const Real* src_im, Real* dst_re, Real* dst_im, int n, int p,
                 int m, const std::complex<double>* tw, int n_tw, bool inverse,
                 const RaderPlan<Real>* plan, AlignedVector<Real>* aux) {
  run_rader_stage(src_re, src_im, dst_re, dst_im, n, p, m, tw, n_tw, inverse, plan, aux);
}

// The template bodies are visible in this source alone, so the inline wrappers in the header link
// against these instantiations.
template void rader_stage<double>(const double*, const double*, double*, double*, int, int, int,
                                  const std::complex<double>*, int, bool, const RaderPlan<double>*,
                                  AlignedVector<double>*);
template void rader_stage<float>(const float*, const float*, float*, float*, int, int, int,
                                 const std::complex<double>*, int, bool, const RaderPlan<float>*,
                                 AlignedVector<float>*);
template const RaderPlan<double>* rader_plan<double>(int32_t p, bool inverse);
template const RaderPlan<float>* rader_plan<float>(int32_t p, bool inverse);

}  // namespace wispen
