#pragma once
// Bluestein's algorithm (chirp-z): a DFT of any length n as a cyclic convolution of a padded
// length m (a multiple of 4 with no prime factor above 7), run by the planned fast-length
// transform. Everything that depends only on (n, direction) — the chirp and the transformed
// chirp filter — is kept in a cached plan; the plans of length m are fetched by the caller.

#include <complex>
#include <cstddef>
#include <cstdint>

#include "engine/base/aligned_vector.h"
#include "engine/fft/planned/plan.h"

namespace wispen {

// Smallest 2^a·3^b·5^c·7^d with a ≥ 2 and value ≥ 2n − 1 (n ≥ 1). Throws std::length_error
// when that length does not fit a 32-bit signed integer.
int32_t bluestein_length(int32_t n);

// The bytes an n-point transform through Bluestein's algorithm with padded length m needs at
// its peak in reals of real_bytes each: its plan, the two plans of length m, the temporaries of
// the plan build and one row's scratch. A plan whose working set exceeds what the process can
// allocate is refused with os::MemoryLimitError (a std::bad_alloc) before anything is allocated.
uint64_t bluestein_working_bytes(int32_t n, int32_t m, size_t real_bytes);

// The cached data of one length and direction; never changed after it is built.
template <class Real>
struct BluesteinPlan {
  int32_t n = 0;
  int32_t m = 0;                        // bluestein_length(n)
  AlignedVector<Real> chirp;            // n interleaved values exp(±iπ·(k² mod 2n)/n)
  AlignedVector<Real> filter_spectrum;  // m interleaved values: forward DFT of the filter
  AlignedVector<Real> filter_re_dup;    // each Re filter_spectrum[k] twice
  AlignedVector<Real> filter_im_dup;    // each Im filter_spectrum[k] twice
};

// The cached plan of (n, inverse), unchanged and valid while it is held as table_cache.h
// describes (the calling thread's last few lookups of this cache, or a TablePins list).
// Thread-safe.
template <class Real>
const BluesteinPlan<Real>* bluestein_plan(int32_t n, bool inverse);
inline const BluesteinPlan<double>* bluestein_plan_f64(int32_t n, bool inverse) {
  return bluestein_plan<double>(n, inverse);
}
inline const BluesteinPlan<float>* bluestein_plan_f32(int32_t n, bool inverse) {
  return bluestein_plan<float>(n, inverse);
}

// One row: out = scale · DFT(in) in the plan's direction, unnormalised otherwise. forward_m and
// inverse_m are the plans of length m in both directions; work, spectrum, scratch_a and
// scratch_b hold m values each. in may equal out.
template <class Real>
void bluestein_execute(const std::complex<Real>* in, std::complex<Real>* out,
                       const BluesteinPlan<Real>* plan, const FftPlan<Real>* forward_m,
                       const FftPlan<Real>* inverse_m, Real scale, std::complex<Real>* work,
                       std::complex<Real>* spectrum, std::complex<Real>* scratch_a,
                       std::complex<Real>* scratch_b);
inline void bluestein_execute_f64(const std::complex<double>* in, std::complex<double>* out,
                                  const BluesteinPlan<double>* plan,
                                  const FftPlan<double>* forward_m,
                                  const FftPlan<double>* inverse_m, double scale,
                                  std::complex<double>* work, std::complex<double>* spectrum,
                                  std::complex<double>* scratch_a,
                                  std::complex<double>* scratch_b) {
  bluestein_execute<double>(in, out, plan, forward_m, inverse_m, scale, work, spectrum, scratch_a,
                            scratch_b);
}
inline void bluestein_execute_f32(const std::complex<float>* in, std::complex<float>* out,
                                  const BluesteinPlan<float>* plan, const FftPlan<float>* forward_m,
                                  const FftPlan<float>* inverse_m, float scale,
                                  std::complex<float>* work, std::complex<float>* spectrum,
                                  std::complex<float>* scratch_a, std::complex<float>* scratch_b) {
  bluestein_execute<float>(in, out, plan, forward_m, inverse_m, scale, work, spectrum, scratch_a,
                           scratch_b);
}

}  // namespace wispen
