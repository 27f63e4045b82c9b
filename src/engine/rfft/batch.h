// The batched real and inverse real FFT of any length: rows of n reals, stored back to back,
// to rows of n/2 + 1 bins (unnormalised, X[k] = Σ x[j]·exp(−2πi·jk/n)) and back (scaled by
// 1/n, so the inverse undoes the forward transform). Each call picks one of seven paths from n
// and the row count:
//   kDirect          n < 16, or n even and below 32: direct DFTs row by row;
//   kRaderPairs      a prime above 4096 with a fast n − 1: two rows per complex Rader
//                    transform through the planned transform of length n − 1;
//   kHalfPlanned     n even with a fast half length: each row as a half-length planned
//                    transform and a split step;
//   kBluesteinPairs  a large prime factor and few rows: two rows per complex Bluestein
//                    transform;
//   kPlannedPairs    n odd and fast (n >= 512): two rows per planned n-point transform;
//   kMixedPairs      any other odd n: two rows per lane of the mixed-radix transform;
//   kMixedHalf       any other even n: each row as a half-length lane of the mixed-radix
//                    transform.
// The inverse transforms ignore the imaginary parts of bin 0 and, for even n, of bin n/2, so
// their results never depend on them. Input and output may overlap (the input is then copied
// first). The work runs on the worker pool, inline when called from inside a pool task.
#pragma once

#include <complex>
#include <cstdint>

namespace wispen {

enum class RfftPath {
  kHalfPlanned,
  kBluesteinPairs,
  kPlannedPairs,
  kMixedPairs,
  kMixedHalf,
  kDirect,
  kRaderPairs
};

// The path a batch of `rows` rows of length n takes (the same for both directions).
RfftPath rfft_batch_path_f64(std::int32_t n, std::int64_t rows);
RfftPath rfft_batch_path_f32(std::int32_t n, std::int64_t rows);

// out (rows × (n/2 + 1) bins) = forward real FFTs of in (rows × n reals); n >= 1, rows >= 0.
template <class Real>
void rfft_batch(const Real* in, std::complex<Real>* out, std::int64_t rows, std::int32_t n);
inline void rfft_batch_f64(const double* in, std::complex<double>* out, std::int64_t rows,
                           std::int32_t n) {
  rfft_batch<double>(in, out, rows, n);
}
inline void rfft_batch_f32(const float* in, std::complex<float>* out, std::int64_t rows,
                           std::int32_t n) {
  rfft_batch<float>(in, out, rows, n);
}

// out (rows × n reals) = inverse real FFTs, scaled by 1/n, of in (rows × (n/2 + 1) bins).
template <class Real>
void irfft_batch(const std::complex<Real>* in, Real* out, std::int64_t rows, std::int32_t n);
inline void irfft_batch_f64(const std::complex<double>* in, double* out, std::int64_t rows,
                            std::int32_t n) {
  irfft_batch<double>(in, out, rows, n);
}
inline void irfft_batch_f32(const std::complex<float>* in, float* out, std::int64_t rows,
                            std::int32_t n) {
  irfft_batch<float>(in, out, rows, n);
}

}  // namespace wispen
