// The FFT convolution. The real path scales every bin by nf before the inverse transform (whose
// 1/nf it then undoes on the kept samples only) and clears the imaginary parts of bin 0 and,
// for even nf, bin nf/2, which a real signal's spectrum cannot carry; the kept samples are those
// of the exact inverse up to rounding.
#include "engine/filters/conv_fft.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/parallel_loops.h"
#include "common/thread_settings.h"
#include "common/work_split.h"
#include "engine/filters/fft_dispatch.h"
#include "engine/framed/frame_workspace.h"

namespace wispen {

// Computes convolutions as products of spectra: the two padding functions prepare the spectra of
// one operand, and the two convolve functions pad and transform the other, multiply, invert and
// copy out a window. Prepared spectra must have been made with the same nf and for the same path,
// as a row holds nf/2 + 1 bins on the real path and nf on the complex one. The real path works in
// small groups of rows inside a per-thread workspace, while the complex path keeps the whole batch
// in two arrays. Prepared spectra are only read, so tasks can share them.
template <class Real>
std::vector<std::complex<Real>> rfft_padded_rows(const Real* b, std::int64_t brows, std::int64_t Lb,
                                                 std::int64_t nf) {
  const auto n = static_cast<std::int32_t>(nf);
  // Zeros past Lb are the padding that keeps the circular convolution from wrapping; Lb must not
  // exceed nf.
  std::vector<Real> frames(static_cast<std::size_t>(brows * nf), Real(0));
  parallel_for_range(brows, 1, effective_thread_count(), [&](std::int64_t lo, std::int64_t hi) {
    for (std::int64_t r = lo; r < hi; ++r) {
      std::memcpy(frames.data() + r * nf, b + r * Lb, static_cast<std::size_t>(Lb) * sizeof(Real));
    }
  });
  // Integer division covers both parities: nf = 8 and nf = 9 each give 5 bins.
  std::vector<std::complex<Real>> spectrum(static_cast<std::size_t>(brows * (nf / 2 + 1)));
  rfft_rows(frames.data(), spectrum.data(), brows, n);
  return spectrum;
}

template <class Real>
std::vector<std::complex<Real>> fft_padded_rows(const std::complex<Real>* b, std::int64_t brows,
                                                std::int64_t Lb, std::int64_t nf) {
  // The elements start at 0 + 0i, so the padding needs no separate fill.
  std::vector<std::complex<Real>> frames(static_cast<std::size_t>(brows * nf));
  copy_rows(b, brows, Lb, nf, frames.data());
  std::vector<std::complex<Real>> spectrum(static_cast<std::size_t>(brows * nf));
  fft_rows(frames.data(), spectrum.data(), brows, static_cast<std::int32_t>(nf), false);
  return spectrum;
}

// Multiplies rows [begin, end) in place, so tasks given disjoint ranges can work on one spectrum
// at once. b_rows equal to rows pairs the rows one to one; otherwise row 0 of bspec serves them
// all.
template <class Real>
void multiply_spectrum_rows(std::complex<Real>* spectrum, std::int64_t rows, std::int64_t count,
                            const std::complex<Real>* bspec, std::int64_t b_rows,
                            std::int64_t begin, std::int64_t end) {
  for (std::int64_t r = begin; r < end; ++r) {
    std::complex<Real>* row = spectrum + r * count;
    const std::complex<Real>* br = bspec + (b_rows == rows ? r * count : 0);
    for (std::int64_t k = 0; k < count; ++k) {
      const Real xr = row[k].real(), xi = row[k].imag();
      const Real pr = br[k].real(), pi = br[k].imag();
      // One product of each part is rounded here and the other enters the fma exactly. For (1 +
      // 2i)(3 + 4i) these are 8 and 6, giving 3 − 8 = −5 and 4 + 6 = 10. The parts were read into
      // locals first because row[k] is overwritten.
      const Real xi_pi = xi * pi;
      const Real xi_pr = xi * pr;
      row[k] = {std::fma(xr, pr, -xi_pi), std::fma(xr, pi, xi_pr)};
    }
  }
}

template <class Real>
void fft_convolve_rows(const Real* a, std::int64_t arows, std::int64_t La, std::int64_t off,
                       const std::complex<Real>* bspec, std::int64_t b_rows, std::int64_t nf,
                       std::int64_t start, std::int64_t out_len, Real* y) {
  const auto n = static_cast<std::int32_t>(nf);
  const std::int64_t bins = nf / 2 + 1;
  const Real scale = Real(1) / static_cast<Real>(nf);
  const Real gain = static_cast<Real>(nf);
  const std::int64_t grain = chunk_rows(n, arows, rows_per_task_of<Real>(n));
  parallel_for_range(arows, grain, effective_thread_count(), [&](std::int64_t lo, std::int64_t hi) {
    // Fetched inside the task, since the workspace belongs to the thread that runs it.
    FrameWorkspace<Real>* ws = workspace_of<Real>(n);
    const std::int64_t group = ws->rows_per_task;
    if (ws->frame_buf.size() < static_cast<std::size_t>(group * nf)) {
      ws->frame_buf.resize(static_cast<std::size_t>(group * nf));
    }
    for (std::int64_t first = lo; first < hi; first += group) {
      // The last group may be short: 10 rows in groups of 4 run as 4, 4 and 2.
      const auto cnt = static_cast<std::int32_t>(std::min(group, hi - first));
      Real* frames = ws->frame_buf.data();
      for (std::int32_t t = 0; t < cnt; ++t) {
        Real* frame = frames + t * nf;
        // The buffer is reused between groups and calls, so old samples must be cleared before
        // each row is placed.
        std::fill(frame, frame + nf, Real(0));
        std::memcpy(frame + off, a + (first + t) * La, static_cast<std::size_t>(La) * sizeof(Real));
      }
      std::complex<Real>* spectra = ws->spectra();
      rfft_rows(frames, spectra, cnt, n);
      // The pointer is advanced to the group's first row because the multiply counts rows from 0
      // within the group. With first = 8 and 5 bins it starts at element 40, and local row 1 reads
      // from 45. Passing cnt or 1 as the row count keeps the pairing or the sharing intact.
      const std::complex<Real>* brow = bspec + (b_rows == arows ? first * bins : 0);
      multiply_spectrum_rows(spectra, cnt, bins, brow, b_rows == arows ? cnt : 1, 0, cnt);
      for (std::int32_t t = 0; t < cnt; ++t) {
        std::complex<Real>* row = spectra + t * bins;
        // With nf = 8 the bins grow by 8, the samples come out 8 times too large, and the factor
        // 0.125 below restores them.
        for (std::int64_t k = 0; k < bins; ++k) row[k] *= gain;
        row[0].imag(Real(0));
        // For odd nf the top bin is an ordinary complex one and must keep its imaginary part: with
        // nf = 9 that is bin 4.
        if (nf % 2 == 0) row[nf / 2].imag(Real(0));
      }
      ws->sample_buf.resize(static_cast<std::size_t>(group * nf));
      Real* samples = ws->sample_buf.data();
      irfft_rows(spectra, samples, cnt, n);
      for (std::int32_t t = 0; t < cnt; ++t) {
        // start + out_len must stay within nf, or the window would run into the next row's
        // samples.
        const Real* kept = samples + t * nf + start;
        Real* out = y + (first + t) * out_len;
        for (std::int64_t j = 0; j < out_len; ++j) out[j] = kept[j] * scale;
      }
    }
  });
}

template <class Real>
void fft_convolve_rows_complex(const std::complex<Real>* a, const std::complex<Real>* bspec,
                               std::int64_t arows, std::int64_t b_rows, std::int64_t La,
                               std::int64_t nf, std::int64_t start, std::int64_t out_len,
                               std::complex<Real>* y) {
  const auto n = static_cast<std::int32_t>(nf);
  const std::int32_t threads = effective_thread_count();
  std::vector<std::complex<Real>> padded(static_cast<std::size_t>(arows * nf));
  copy_rows(a, arows, La, nf, padded.data());
  // A second array is needed because padded later receives the inverse transform, from which the
  // windows are copied with no further scaling.
  std::vector<std::complex<Real>> spectrum(static_cast<std::size_t>(arows * nf));
  fft_rows(padded.data(), spectrum.data(), arows, n, false);
  parallel_for_range(arows, 1, threads, [&](std::int64_t lo, std::int64_t hi) {
    multiply_spectrum_rows(spectrum.data(), arows, nf, bspec, b_rows, lo, hi);
  });
  fft_rows(spectrum.data(), padded.data(), arows, n, true);
  parallel_for_range(arows, 1, threads, [&](std::int64_t lo, std::int64_t hi) {
    for (std::int64_t r = lo; r < hi; ++r) {
      std::memcpy(y + r * out_len, padded.data() + r * nf + start,
                  static_cast<std::size_t>(out_len) * sizeof(std::complex<Real>));
    }
  });
}

// Template bodies live in this source file, so a function must be listed here for both precisions
// before other files can link to it.
#define WISPEN_CONV_FFT_INSTANCES(Real)                                                        \
  template std::vector<std::complex<Real>> rfft_padded_rows<Real>(const Real*, std::int64_t,   \
                                                                  std::int64_t, std::int64_t); \
  template std::vector<std::complex<Real>> fft_padded_rows<Real>(                              \
      const std::complex<Real>*, std::int64_t, std::int64_t, std::int64_t);                    \
  template void multiply_spectrum_rows<Real>(std::complex<Real>*, std::int64_t, std::int64_t,  \
                                             const std::complex<Real>*, std::int64_t,          \
                                             std::int64_t, std::int64_t);                      \
  template void fft_convolve_rows<Real>(const Real*, std::int64_t, std::int64_t, std::int64_t, \
                                        const std::complex<Real>*, std::int64_t, std::int64_t, \
                                        std::int64_t, std::int64_t, Real*);                    \
  template void fft_convolve_rows_complex<Real>(                                               \
      const std::complex<Real>*, const std::complex<Real>*, std::int64_t, std::int64_t,        \
      std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::complex<Real>*);
WISPEN_CONV_FFT_INSTANCES(double)
WISPEN_CONV_FFT_INSTANCES(float)
#undef WISPEN_CONV_FFT_INSTANCES

}  // namespace wispen
