// Internal pieces of the batched real FFT: the two-for-one helpers shared by the paths that
// transform two real rows a and b as one complex row a + i·b, and the path bodies, each in the
// file of its algorithm. Row layouts are those of batch.h: real rows of n values and bin
// rows of n/2 + 1 values, back to back. Pair p is rows 2p and 2p + 1; when the row count is
// odd the last pair has no second row (null below): it reads as zero and is not written.
#pragma once

#include <complex>
#include <cstdint>

namespace wispen {
template <class Real>
struct FftPlan;
template <class Real>
struct FftThreadScratch;
template <class Real>
struct RfftTwiddles;
}  // namespace wispen

namespace wispen::rfft_detail {

// packed[j] = a[j] + i·b[j] (b null: zero), j < n.
template <class Real>
inline void pack_pair(const Real* a, const Real* b, std::complex<Real>* packed, int n) {
  for (int j = 0; j < n; ++j) packed[j] = {a[j], b != nullptr ? b[j] : Real(0)};
}

// Bins 0..n/2 of a and b from z = DFT_n(a + i·b): X_a[k] = ½(Z[k] + conj Z[n−k]) and
// X_b[k] = −½i(Z[k] − conj Z[n−k]), indices mod n; xb may be null.
template <class Real>
inline void split_pair(const std::complex<Real>* z, std::complex<Real>* xa, std::complex<Real>* xb,
                       int n) {
  const int bins = n / 2 + 1;
  for (int k = 0; k < bins; ++k) {
    const std::complex<Real> zk = z[k], zc = z[k == 0 ? 0 : n - k];
    xa[k] = {Real(0.5) * (zk.real() + zc.real()), Real(0.5) * (zk.imag() - zc.imag())};
    if (xb != nullptr) {
      xb[k] = {Real(0.5) * (zk.imag() + zc.imag()), Real(-0.5) * (zk.real() - zc.real())};
    }
  }
}

// Bin s of a half spectrum of length n extended to the full one: bin j reads bin j for
// j <= n/2 and the conjugate of bin n − j above; the imaginary parts of bin 0 and, for even n,
// of bin n/2 count as zero.
template <class Real>
inline std::complex<Real> hermitian_bin(const std::complex<Real>* x, int j, int n) {
  const bool mirrored = j > n / 2;
  const int s = mirrored ? n - j : j;
  const std::complex<Real> v = x[s];
  if (s == 0 || 2 * s == n) return {v.real(), Real(0)};
  return mirrored ? std::conj(v) : v;
}

// packed[j] = A[j] + i·B[j], A and B the Hermitian extensions of the bins xa and xb (xb null:
// zero), j < n.
template <class Real>
inline void extend_pair(const std::complex<Real>* xa, const std::complex<Real>* xb,
                        std::complex<Real>* packed, int n) {
  for (int j = 0; j < n; ++j) {
    const std::complex<Real> a = hermitian_bin(xa, j, n);
    const std::complex<Real> b = xb != nullptr ? hermitian_bin(xb, j, n) : std::complex<Real>{};
    packed[j] = {a.real() - b.imag(), a.imag() + b.real()};
  }
}

// a[j] = Re y[j] and b[j] = Im y[j] (b null: dropped), j < n.
template <class Real>
inline void unpack_pair(const std::complex<Real>* y, Real* a, Real* b, int n) {
  for (int j = 0; j < n; ++j) a[j] = y[j].real();
  if (b != nullptr) {
    for (int j = 0; j < n; ++j) b[j] = y[j].imag();
  }
}

// Address of row r of a batch of rows of `len` values, or null when r is past the last row.
template <class T>
inline T* row_or_null(T* base, std::int64_t r, std::int64_t rows, std::int64_t len) {
  return r < rows ? base + r * len : nullptr;
}

// ---- path bodies (rows >= 0, n >= 1, no overlap between input and output) -----------------

// Inverse of the half-length planned path (the forward one is rfft_rows_strided_*).
template <class Real>
void inverse_half_planned(const std::complex<Real>* in, Real* out, std::int64_t rows, int n);

// The tables of the half-length path of one length in one direction: the m-point plan, and the
// twiddles of the split (tw, forward only) or of the merge.
template <class Real>
struct HalfPathTables {
  const FftPlan<Real>* plan = nullptr;
  const std::complex<double>* tw = nullptr;
  const RfftTwiddles<Real>* rtw = nullptr;
};
template <class Real>
HalfPathTables<Real> half_path_tables(int n, bool inverse);
// Rows [begin, end) of the half-length path, forward or inverse, one after the other in the
// given scratch record (only a long row's split or merge leaves the calling thread).
template <class Real>
void forward_half_rows(const Real* in, std::complex<Real>* out, std::int64_t begin,
                       std::int64_t end, int n, const HalfPathTables<Real>& tables,
                       FftThreadScratch<Real>* scratch);
template <class Real>
void inverse_half_rows(const std::complex<Real>* in, Real* out, std::int64_t begin,
                       std::int64_t end, int n, const HalfPathTables<Real>& tables,
                       FftThreadScratch<Real>* scratch);
// Two rows per planned n-point transform (n odd and fast).
template <class Real>
void forward_planned_pairs(const Real* in, std::complex<Real>* out, std::int64_t rows, int n);
template <class Real>
void inverse_planned_pairs(const std::complex<Real>* in, Real* out, std::int64_t rows, int n);
// Two rows per Bluestein transform.
template <class Real>
void forward_bluestein_pairs(const Real* in, std::complex<Real>* out, std::int64_t rows, int n);
template <class Real>
void inverse_bluestein_pairs(const std::complex<Real>* in, Real* out, std::int64_t rows, int n);
// Two rows per Rader transform (n a prime above 4096 with a fast n − 1).
template <class Real>
void forward_rader_pairs(const Real* in, std::complex<Real>* out, std::int64_t rows, int n);
template <class Real>
void inverse_rader_pairs(const std::complex<Real>* in, Real* out, std::int64_t rows, int n);
// Two rows per lane of the mixed-radix transform (n odd).
template <class Real>
void forward_mixed_pairs(const Real* in, std::complex<Real>* out, std::int64_t rows, int n);
template <class Real>
void inverse_mixed_pairs(const std::complex<Real>* in, Real* out, std::int64_t rows, int n);
// Each row as a half-length lane of the mixed-radix transform (n even).
template <class Real>
void forward_mixed_half(const Real* in, std::complex<Real>* out, std::int64_t rows, int n);
template <class Real>
void inverse_mixed_half(const std::complex<Real>* in, Real* out, std::int64_t rows, int n);

}  // namespace wispen::rfft_detail
