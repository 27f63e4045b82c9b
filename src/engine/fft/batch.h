#pragma once
// The batched complex FFT: rows of n values stored back to back, transformed forward
// (unscaled) or inverse (scaled by 1/n) on the worker pool. Each call picks one path from n and
// the row count: direct DFTs row by row for lengths up to 15 (and for a few rows of odd lengths
// up to 31), Rader's algorithm on whole rows for primes above 4096 whose p − 1 is a fast length,
// Bluestein's algorithm for lengths
// with a large prime factor, the planned transform for fast lengths, and lane blocks through
// the generic mixed-radix transform (with Rader's algorithm) for everything else.

#include <complex>
#include <cstdint>

namespace wispen {

enum class FftPath { kBluestein, kPlanned, kGeneric, kDirect, kRaderRows };

// The path a batch of `rows` rows of length n takes.
FftPath fft_batch_path_f64(int32_t n, int64_t rows);
FftPath fft_batch_path_f32(int32_t n, int64_t rows);

// Test hook: the bytes (input and output of a batch together) from which batches of short
// planned rows are taken to lie beyond the last-level cache and are streamed out, in place of
// that cache's size and on any processor; a negative value restores the processor's rule.
void set_far_batch_bytes_for_tests(int64_t bytes);

// out receives the transforms of the rows of in (n ≥ 1, rows ≥ 0). in may equal out; arrays
// that overlap otherwise are copied first. Exceptions of plan building and tasks propagate.
template <class Real>
void fft_batch(const std::complex<Real>* in, std::complex<Real>* out, int64_t rows, int32_t n,
               bool inverse);
inline void fft_batch_f64(const std::complex<double>* in, std::complex<double>* out, int64_t rows,
                          int32_t n, bool inverse) {
  fft_batch<double>(in, out, rows, n, inverse);
}
inline void fft_batch_f32(const std::complex<float>* in, std::complex<float>* out, int64_t rows,
                          int32_t n, bool inverse) {
  fft_batch<float>(in, out, rows, n, inverse);
}

}  // namespace wispen
