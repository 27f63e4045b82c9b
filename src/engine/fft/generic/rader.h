#pragma once
// Rader's algorithm as one stage of the generic mixed-radix transform: a prime p ≥ 17 whose
// p − 1 has no prime factor above 13 is computed per column as its DC term plus a cyclic
// convolution of length p − 1, with the inputs ordered by powers of a primitive root g and the
// outputs by powers of g⁻¹. The convolution runs as two mixed-radix transforms of length p − 1
// and a product with the transformed chirp kept in a cached plan.

#include <complex>
#include <cstdint>
#include <vector>

#include "engine/base/aligned_vector.h"

namespace wispen {

// The cached data of one prime and direction.
template <class Real>
struct RaderPlan {
  int32_t p = 0;
  int32_t len = 0;                // p − 1
  std::vector<int32_t> perm;      // g^i mod p
  std::vector<int32_t> inv_perm;  // g^(−i) mod p
  std::vector<int> radices;       // mixed_radix_factors(p − 1)
  AlignedVector<Real> kernel_re;  // forward (p − 1)-point DFT of exp(σ·2πi·inv_perm[i]/p)
  AlignedVector<Real> kernel_im;
};

// Smallest primitive root of a prime p; 2 when no candidate passes (p ≤ 2).
int smallest_primitive_root(int p);

// The cached plan of prime p and direction, unchanged and valid while it is held as
// table_cache.h describes (the calling thread's last few lookups of this cache, or a
// TablePins list).
template <class Real>
const RaderPlan<Real>* rader_plan(int32_t p, bool inverse);
inline const RaderPlan<double>* rader_plan_f64(int32_t p, bool inverse) {
  return rader_plan<double>(p, inverse);
}
inline const RaderPlan<float>* rader_plan_f32(int32_t p, bool inverse) {
  return rader_plan<float>(p, inverse);
}

// One radix-p stage of span m of an n-point lane transform from src to dst, with tw =
// twiddle_table(n_tw), n_tw = n, and plan = rader_plan_*(p, inverse). aux is the caller's
// per-thread scratch; the inner transforms use a per-thread array of their own.
template <class Real>
void rader_stage(const Real* src_re, const Real* src_im, Real* dst_re, Real* dst_im, int n, int p,
                 int m, const std::complex<double>* tw, int n_tw, bool inverse,
                 const RaderPlan<Real>* plan, AlignedVector<Real>* aux);
inline void rader_stage_f64(const double* src_re, const double* src_im, double* dst_re,
                            double* dst_im, int n, int p, int m, const std::complex<double>* tw,
                            int n_tw, bool inverse, const RaderPlan<double>* plan,
                            AlignedVector<double>* aux) {
  rader_stage<double>(src_re, src_im, dst_re, dst_im, n, p, m, tw, n_tw, inverse, plan, aux);
}
inline void rader_stage_f32(const float* src_re, const float* src_im, float* dst_re, float* dst_im,
                            int n, int p, int m, const std::complex<double>* tw, int n_tw,
                            bool inverse, const RaderPlan<float>* plan, AlignedVector<float>* aux) {
  rader_stage<float>(src_re, src_im, dst_re, dst_im, n, p, m, tw, n_tw, inverse, plan, aux);
}

}  // namespace wispen
