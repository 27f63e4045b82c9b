// The convolution adjoint over the FFT convolution's pieces. The non-summing real path is the
// real row convolution itself (per-thread workspaces, no full batch); the summing path and the
// complex path transform the whole batch, multiply, transform back and then keep or sum the
// window, each column summed on one thread so the result does not depend on the thread count.
#include "engine/filters/conv_adjoint.h"

#include <cstring>
#include <vector>

#include "common/parallel_loops.h"
#include "common/thread_settings.h"
#include "engine/filters/conv_fft.h"
#include "engine/filters/fft_dispatch.h"

namespace wispen {
namespace {

// Both adjoints pad g and the reversed w into frames of nf, transform them, multiply bin by bin
// and cut the wanted samples out of the inverse transform. Reversal puts zero lag at sample off +
// Lw − 1, so sl_start counts from the frame's start and not from that lag. For off = 0, Lg = 3 and
// Lw = 2, real sample 1 is g0·w0 + g1·w1. The frames and spectra built here live for one call;
// tasks share them but write disjoint rows or columns, so no locking is needed.
constexpr std::int64_t kColumnGrain = 4096;

// Places row r of src (rows × len) at off in row r of a rows × nf frame batch of zeros.
template <class T>
std::vector<T> place_rows(const T* src, std::int64_t rows, std::int64_t len, std::int64_t nf,
                          std::int64_t off) {
  // The copy below touches only [off, off + len) of each frame, so this fill provides the zeros
  // around it. off + len must not exceed nf, or a row would spill into the next frame and the last
  // one past the buffer.
  std::vector<T> frames(static_cast<std::size_t>(rows * nf), T(0));
  parallel_for_range(rows, 1, effective_thread_count(), [&](std::int64_t lo, std::int64_t hi) {
    for (std::int64_t r = lo; r < hi; ++r) {
      std::memcpy(frames.data() + r * nf + off, src + r * len,
                  static_cast<std::size_t>(len) * sizeof(T));
    }
  });
  return frames;
}

// Row r of w reversed (conjugated when complex) at the start of a frame of nf zeros.
template <class T, class Flip>
std::vector<T> reversed_rows(const T* w, std::int64_t wrows, std::int64_t Lw, std::int64_t nf,
                             Flip flip) {
  std::vector<T> frames(static_cast<std::size_t>(wrows * nf), T(0));
  parallel_for_range(wrows, 1, effective_thread_count(), [&](std::int64_t lo, std::int64_t hi) {
    for (std::int64_t r = lo; r < hi; ++r) {
      // Index i reads tap Lw − 1 − i: for Lw = 3 the row (a, b, c) becomes (c, b, a, 0, ...).
      for (std::int64_t i = 0; i < Lw; ++i) frames[r * nf + i] = flip(w[r * Lw + Lw - 1 - i]);
    }
  });
  return frames;
}

// Splits the columns and not the rows, so no two tasks add into the same y[c] and no partial sums
// have to be merged. lo and hi are absolute columns, which is why y is passed without an offset.
template <class T>
void sum_window(const T* frames, std::int64_t rows, std::int64_t nf, std::int64_t sl_start,
                std::int64_t out_len, T* y) {
  parallel_for_range(out_len, kColumnGrain, effective_thread_count(),
                     [&](std::int64_t lo, std::int64_t hi) {
                       sum_columns(frames, rows, nf, sl_start, y, lo, hi);
                     });
}

}  // namespace

template <class T>
void sum_columns(const T* src, std::int64_t rows, std::int64_t nf, std::int64_t sl_start, T* y,
                 std::int64_t begin, std::int64_t end) {
  const T* base = src + sl_start;
  for (std::int64_t c = begin; c < end; ++c) {
    // Starting from +0 fixes the edge cases: zero rows give +0, and a column holding only −0 also
    // sums to +0.
    T acc = T(+0.0);
    std::int64_t k = 0;
    // Each addition goes into the one accumulator in row order; four partial sums would round
    // differently. With rows = 6 this loop takes rows 0 to 3 and the tail loop rows 4 and 5.
    for (; k + 4 <= rows; k += 4) {
      acc += base[k * nf + c];
      acc += base[(k + 1) * nf + c];
      acc += base[(k + 2) * nf + c];
      acc += base[(k + 3) * nf + c];
    }
    for (; k < rows; ++k) acc += base[k * nf + c];
    y[c] = acc;
  }
}

template <class Real>
void conv_adjoint_real(const Real* g, const Real* w, std::int64_t grows, std::int64_t wrows,
                       std::int64_t Lg, std::int64_t Lw, std::int64_t nf, std::int64_t off,
                       std::int64_t sl_start, std::int64_t out_len, bool sum_rows, Real* y) {
  const auto n = static_cast<std::int32_t>(nf);
  const std::int64_t bins = nf / 2 + 1;
  // multiply_spectrum_rows and fft_convolve_rows compare this count with the number of g rows to
  // choose between a spectrum per row and one shared spectrum. When grows and wrows are both 1 the
  // two cases coincide.
  const std::int64_t b_rows = wrows == grows ? grows : 1;
  // The flip is the identity here because std::conj of a real argument returns a std::complex,
  // which could not be stored in a real frame.
  std::vector<Real> wframes = reversed_rows(w, wrows, Lw, nf, [](Real v) { return v; });
  std::vector<std::complex<Real>> wspec(static_cast<std::size_t>(wrows * bins));
  rfft_rows(wframes.data(), wspec.data(), wrows, n);
  wframes = {};
  if (!sum_rows) {
    // This call pads and transforms g itself, group by group, so it takes the raw rows and off and
    // needs only the finished spectrum of w.
    fft_convolve_rows(g, grows, Lg, off, wspec.data(), b_rows, nf, sl_start, out_len, y);
    return;
  }
  std::vector<Real> frames = place_rows(g, grows, Lg, nf, off);
  std::vector<std::complex<Real>> spectrum(static_cast<std::size_t>(grows * bins));
  rfft_rows(frames.data(), spectrum.data(), grows, n);
  parallel_for_range(grows, 1, effective_thread_count(), [&](std::int64_t lo, std::int64_t hi) {
    // The product overwrites the spectrum of g. The full row count is passed along with absolute
    // bounds, so the test for a shared w row gives the same answer in each task.
    multiply_spectrum_rows(spectrum.data(), grows, bins, wspec.data(), b_rows, lo, hi);
  });
  // The inverse reuses the storage of the padded input, which is no longer needed once its
  // spectrum exists.
  irfft_rows(spectrum.data(), frames.data(), grows, n);
  sum_window(frames.data(), grows, nf, sl_start, out_len, y);
}

template <class Real>
void conv_adjoint_complex(const std::complex<Real>* g, const std::complex<Real>* w,
                          std::int64_t grows, std::int64_t wrows, std::int64_t Lg, std::int64_t Lw,
                          std::int64_t nf, std::int64_t off, std::int64_t sl_start,
                          std::int64_t out_len, bool sum_rows, std::complex<Real>* y) {
  using C = std::complex<Real>;
  // The transforms take a 32-bit length, so nf must fit in std::int32_t.
  const auto n = static_cast<std::int32_t>(nf);
  const std::int64_t b_rows = wrows == grows ? grows : 1;
  std::vector<C> gframes = place_rows(g, grows, Lg, nf, off);
  // Conjugating in the time domain as well as reversing makes the product sum g[j]·conj(w[j +
  // shift]), the complex correlation.
  std::vector<C> wframes = reversed_rows(w, wrows, Lw, nf, [](C v) { return std::conj(v); });
  // Complex rows have no conjugate-symmetric half to drop, so a spectrum holds nf bins and not
  // nf/2 + 1.
  std::vector<C> gspec(static_cast<std::size_t>(grows * nf));
  std::vector<C> wspec(static_cast<std::size_t>(wrows * nf));
  fft_rows(gframes.data(), gspec.data(), grows, n, false);
  fft_rows(wframes.data(), wspec.data(), wrows, n, false);
  parallel_for_range(grows, 1, effective_thread_count(), [&](std::int64_t lo, std::int64_t hi) {
    multiply_spectrum_rows(gspec.data(), grows, nf, wspec.data(), b_rows, lo, hi);
  });
  fft_rows(gspec.data(), gframes.data(), grows, n, true);
  // From here gframes holds the inverse transform and no longer the padded input.
  if (sum_rows) {
    sum_window(gframes.data(), grows, nf, sl_start, out_len, y);
    return;
  }
  // Each kept window must lie inside its own frame, sl_start + out_len <= nf, since a longer one
  // would read samples of the next row.
  parallel_for_range(grows, 1, effective_thread_count(), [&](std::int64_t lo, std::int64_t hi) {
    for (std::int64_t r = lo; r < hi; ++r) {
      std::memcpy(y + r * out_len, gframes.data() + r * nf + sl_start,
                  static_cast<std::size_t>(out_len) * sizeof(C));
    }
  });
}

template void conv_adjoint_real<double>(const double*, const double*, std::int64_t, std::int64_t,
                                        std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                                        std::int64_t, std::int64_t, bool, double*);
template void conv_adjoint_real<float>(const float*, const float*, std::int64_t, std::int64_t,
                                       std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                                       std::int64_t, std::int64_t, bool, float*);
template void conv_adjoint_complex<double>(const std::complex<double>*, const std::complex<double>*,
                                           std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                                           std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                                           bool, std::complex<double>*);
template void conv_adjoint_complex<float>(const std::complex<float>*, const std::complex<float>*,
                                          std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                                          std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                                          bool, std::complex<float>*);
// The complex instances are needed beside the real ones because T is the element type here, while
// the adjoints are parameterised on the real type.
template void sum_columns<double>(const double*, std::int64_t, std::int64_t, std::int64_t, double*,
                                  std::int64_t, std::int64_t);
template void sum_columns<float>(const float*, std::int64_t, std::int64_t, std::int64_t, float*,
                                 std::int64_t, std::int64_t);
template void sum_columns<std::complex<double>>(const std::complex<double>*, std::int64_t,
                                                std::int64_t, std::int64_t, std::complex<double>*,
                                                std::int64_t, std::int64_t);
template void sum_columns<std::complex<float>>(const std::complex<float>*, std::int64_t,
                                               std::int64_t, std::int64_t, std::complex<float>*,
                                               std::int64_t, std::int64_t);

}  // namespace wispen
