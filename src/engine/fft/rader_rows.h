#pragma once
// Rader's algorithm (C. M. Rader, 1968) for whole rows of a long prime length p whose p − 1 is
// a fast length: X_0 = Σ x_j and, for q = g^(−i) (g a primitive root of p),
// X_q = x_0 + (a ⊛ b)_i with a_i = x_(g^i) and b_i = exp(σ·2πi·g^(−i)/p), a cyclic convolution
// of length p − 1 run as two planned transforms of that length. This halves the transform
// length of Bluestein's algorithm (whose padded length is at least 2p − 1) for those primes.
// The lane stage of rader.h serves the short primes inside the mixed-radix transform; this
// form needs no lanes, so a single row pays for itself only.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/base/aligned_vector.h"
#include "engine/fft/planned/plan.h"

namespace wispen {

// True for primes above 4096 whose p − 1 has no prime factor above 13.
bool use_rader_rows(std::int32_t n);

// The bytes a p-point transform on this path needs at its peak in reals of real_bytes each: its
// plan, the two plans of length p - 1, the plan build's temporaries and one row's scratch. A
// plan whose working set exceeds what the process can allocate is refused with
// os::MemoryLimitError (a std::bad_alloc) before anything is allocated.
std::uint64_t rader_row_working_bytes(std::int32_t p, std::size_t real_bytes);

// The cached data of one prime and direction; never changed after it is built.
template <class Real>
struct RaderRowPlan {
  std::int32_t p = 0;
  std::int32_t len = 0;                // p − 1
  std::vector<std::int32_t> perm;      // g^i mod p
  std::vector<std::int32_t> inv_perm;  // g^(−i) mod p
  AlignedVector<Real> kernel_re_dup;   // each Re K_k twice, K = DFT(b) / (p − 1)
  AlignedVector<Real> kernel_im_dup;   // each Im K_k twice
};

// The cached plan of (p, inverse), unchanged and valid while it is held as table_cache.h
// describes (the calling thread's last few lookups of this cache, or a TablePins list).
// Thread-safe.
template <class Real>
const RaderRowPlan<Real>* rader_row_plan(std::int32_t p, bool inverse);
inline const RaderRowPlan<double>* rader_row_plan_f64(std::int32_t p, bool inverse) {
  return rader_row_plan<double>(p, inverse);
}
inline const RaderRowPlan<float>* rader_row_plan_f32(std::int32_t p, bool inverse) {
  return rader_row_plan<float>(p, inverse);
}

// One row: out = scale · DFT(in) in the plan's direction. forward_len and inverse_len are the
// planned transforms of length p − 1 in both directions; work, spectrum, scratch_a and scratch_b
// hold p − 1 values each. in may equal out.
template <class Real>
void rader_row_execute(const std::complex<Real>* in, std::complex<Real>* out,
                       const RaderRowPlan<Real>* plan, const FftPlan<Real>* forward_len,
                       const FftPlan<Real>* inverse_len, Real scale, std::complex<Real>* work,
                       std::complex<Real>* spectrum, std::complex<Real>* scratch_a,
                       std::complex<Real>* scratch_b);
inline void rader_row_execute_f64(const std::complex<double>* in, std::complex<double>* out,
                                  const RaderRowPlan<double>* plan,
                                  const FftPlan<double>* forward_len,
                                  const FftPlan<double>* inverse_len, double scale,
                                  std::complex<double>* work, std::complex<double>* spectrum,
                                  std::complex<double>* scratch_a,
                                  std::complex<double>* scratch_b) {
  rader_row_execute<double>(in, out, plan, forward_len, inverse_len, scale, work, spectrum,
                            scratch_a, scratch_b);
}
inline void rader_row_execute_f32(const std::complex<float>* in, std::complex<float>* out,
                                  const RaderRowPlan<float>* plan,
                                  const FftPlan<float>* forward_len,
                                  const FftPlan<float>* inverse_len, float scale,
                                  std::complex<float>* work, std::complex<float>* spectrum,
                                  std::complex<float>* scratch_a, std::complex<float>* scratch_b) {
  rader_row_execute<float>(in, out, plan, forward_len, inverse_len, scale, work, spectrum,
                           scratch_a, scratch_b);
}

}  // namespace wispen
