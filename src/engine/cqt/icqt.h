// The two inverses of the constant-Q transform. The direct one synthesises every inverse
// octave's frames from its band of coefficients through the octave's complex table, straight at
// the full rate (zero-padded spectra, inverse real FFT, scale 2^level), and overlap-adds them
// with averaging by the number of frames covering each sample. The iterative one solves the
// normal equations AᴴA·x = Aᴴ·C of the complex transform A by a fixed number of
// conjugate-gradient steps, every batch row on its own.
#pragma once

#include <complex>
#include <cstdint>
#include <span>

#include "engine/cqt/cqt_banks.h"

namespace wispen {

// One inverse octave: its table holds n_rows rows of n_fft/2 + 1 complex values.
template <class Real>
struct IcqtOctaveTable {
  std::int32_t level = 0;
  std::int32_t n_fft = 1;
  std::int32_t bin0 = 0;
  std::int32_t n_rows = 0;
  const std::complex<Real>* table = nullptr;
};

// y (batch × length, every element written) from C [batch, n_bins, frames]; frames start at
// hop·f at the full rate. Requires hop >= 1, n_rows >= 1, bin0 + n_rows <= n_bins and
// n_fft << level within int32 for every octave.
template <class Real>
void icqt_direct_kernel(const std::complex<Real>* C, Real* y, std::int64_t batch,
                        std::int32_t n_bins, std::int64_t frames, std::int32_t hop,
                        std::int64_t length, std::span<const IcqtOctaveTable<Real>> octaves);

// x (batch × length, in: the start, out: the estimate) after n_iter steps on C
// [batch, n_bins, frames] (its batch is that of x).
template <class Real>
void icqt_cg_kernel(const std::complex<Real>* C, Real* x, std::int64_t batch, std::int64_t length,
                    const CqtCascade<Real>& cascade, std::int32_t n_bins, std::int64_t frames,
                    std::int32_t n_iter);

}  // namespace wispen
