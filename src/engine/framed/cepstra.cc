// Cepstra: the dB mel spectrogram comes from the mel kernel; the clamp needs every value of a
// signal before any of its coefficients, so it runs as a second pass over the items. The
// adjoint takes the transpose of the DCT per item, moves the cotangent of clamped values to
// the peak, and hands the dB mel gradient to the mel adjoint.
#include "engine/framed/cepstra.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/parallel_loops.h"
#include "common/thread_settings.h"
#include "common/work_split.h"
#include "engine/base/aligned_vector.h"
#include "engine/framed/mel.h"
#include "engine/framed/stft_frame.h"

namespace wispen {
namespace {

// The first maximum of n values (a NaN never wins), starting from the most negative finite value.
template <class Real>
std::int64_t first_peak(const Real* v, std::int64_t n, Real* peak) {
  // Strict comparison keeps the first of equal maxima: for 3, 7, 7, 2 the peak is 7 at index 1.
  // When no value compares greater, as when n is 0 or the values are all NaN or minus infinity,
  // the peak stays at the lowest finite value and the index at 0, which is still a usable offset.
  Real m = std::numeric_limits<Real>::lowest();
  std::int64_t at = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    if (v[i] > m) {
      m = v[i];
      at = i;
    }
  }
  *peak = m;
  return at;
}

}  // namespace

// Runs in three passes over one shared buffer of items * n_bands dB values: the mel kernel fills
// it frame-major, the peak pass derives one threshold per batch row, and the last pass clamps and
// multiplies by the DCT matrix. A pass must finish before the next starts, since a peak can sit in
// the last frame of its row.
template <class Real>
void cepstra_kernel(const Real* x, std::int64_t batch, std::int64_t length, const Real* window,
                    const std::vector<SparseBand<Real>>& bands, std::int32_t n_fft,
                    std::int32_t hop, bool center, const Real* dct, std::int32_t n_out,
                    double top_db, double eps, Real* out) {
  const std::int64_t frames = stft_frame_count(length, n_fft, hop, center);
  const std::int64_t items = batch * frames;
  // With no items nothing is written to out; past this point frames is nonzero, so dividing an
  // item index by it is valid.
  if (items <= 0) return;
  const auto n_bands = static_cast<std::int64_t>(bands.size());
  AlignedVector<Real> mel_db(static_cast<std::size_t>(items * n_bands));
  mel_kernel<Real>(x, batch, length, window, bands, n_fft, hop, center, true, 2.0, eps,
                   mel_db.data());
  // A NaN top_db compares false here, so it turns the clamp off just as a negative one does.
  const bool clamp = top_db >= 0;
  // One threshold per batch row, shared by all frames of that row and read-only once the peak pass
  // is done.
  std::vector<Real> thr(static_cast<std::size_t>(batch), std::numeric_limits<Real>::lowest());
  const std::int32_t threads = effective_thread_count();
  if (clamp) {
    const Real top = static_cast<Real>(top_db);
    // Each task writes only the thr entries of its own batch rows, so no locking is needed.
    parallel_for_range(batch, 1, threads, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t b = begin; b < end; ++b) {
        Real peak;
        first_peak(mel_db.data() + b * frames * n_bands, frames * n_bands, &peak);
        thr[b] = peak - top;
      }
    });
  }
  parallel_for_range(items, chunk_rows(n_out, items, 1), threads,
                     [&](std::int64_t begin, std::int64_t end) {
                       // The clamped copy goes into a per-thread row, so the buffer is allocated
                       // once per thread and reused by later ranges; its old contents do not
                       // matter because every band is overwritten for each item.
                       thread_local std::vector<Real> row;
                       row.resize(static_cast<std::size_t>(n_bands));
                       for (std::int64_t i = begin; i < end; ++i) {
                         const Real* v = mel_db.data() + i * n_bands;
                         // Items count frames through all batch rows, so i / frames is the row:
                         // with 100 frames, item 205 takes thr[2].
                         const Real t = thr[i / frames];
                         for (std::int64_t m = 0; m < n_bands; ++m) {
                           // With a peak of 10 dB and top_db 80 the threshold is -70: -90 becomes
                           // -70, while -70 itself passes through. A NaN compares false and stays
                           // NaN.
                           row[m] = clamp && v[m] < t ? t : v[m];
                         }
                         Real* o = out + i * n_out;
                         for (std::int32_t k = 0; k < n_out; ++k) {
                           const Real* d = dct + static_cast<std::int64_t>(k) * n_bands;
                           Real acc = 0;
                           // Bands are accumulated in increasing order with one rounding per step,
                           // so a coefficient does not depend on how the items are split among
                           // threads.
                           for (std::int64_t m = 0; m < n_bands; ++m)
                             acc = std::fma(d[m], row[m], acc);
                           o[k] = acc;
                         }
                       }
                     });
}

// Recomputes the forward dB values, because both the clamp decisions and the peak positions depend
// on them, then builds the gradient with respect to those values in dm and passes it on. The mel
// settings and the clamp test must match those of cepstra_kernel, or the gradient belongs to
// another function.
template <class Real>
void cepstra_adjoint_kernel(const Real* cot, const Real* x, std::int64_t batch, std::int64_t length,
                            const Real* window, const std::vector<SparseBand<Real>>& bands,
                            std::int32_t n_fft, std::int32_t hop, bool center, const Real* dct,
                            std::int32_t n_out, double top_db, double eps, Real* out) {
  const std::int64_t frames = stft_frame_count(length, n_fft, hop, center);
  const std::int64_t items = batch * frames;
  const auto n_bands = static_cast<std::int64_t>(bands.size());
  // At least one element is kept so that the peak update further down, which adds a zero total at
  // index 0 when there are no frames, has a valid target.
  AlignedVector<Real> mel_db(static_cast<std::size_t>(std::max<std::int64_t>(items * n_bands, 1)));
  AlignedVector<Real> dm(mel_db.size());
  if (items > 0) {
    mel_kernel<Real>(x, batch, length, window, bands, n_fft, hop, center, true, 2.0, eps,
                     mel_db.data());
  }
  const bool clamp = top_db >= 0;
  const std::int32_t threads = effective_thread_count();
  std::vector<Real> thr(static_cast<std::size_t>(batch), std::numeric_limits<Real>::lowest());
  std::vector<std::int64_t> peak_at(static_cast<std::size_t>(batch), 0);
  std::vector<Real> clamp_sum(static_cast<std::size_t>(std::max<std::int64_t>(items, 1)), 0);
  if (clamp && items > 0) {
    const Real top = static_cast<Real>(top_db);
    parallel_for_range(batch, 1, threads, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t b = begin; b < end; ++b) {
        Real peak;
        // The position is relative to the start of the batch row, counting frames * n_bands
        // values, and not to the whole buffer.
        peak_at[b] = first_peak(mel_db.data() + b * frames * n_bands, frames * n_bands, &peak);
        thr[b] = peak - top;
      }
    });
  }
  parallel_for_range(items, chunk_rows(n_out, items, 1), threads,
                     [&](std::int64_t begin, std::int64_t end) {
                       for (std::int64_t i = begin; i < end; ++i) {
                         const std::int64_t b = i / frames;
                         const std::int64_t t = i % frames;
                         Real* row = dm.data() + i * n_bands;
                         std::fill(row, row + n_bands, Real(0));
                         for (std::int32_t k = 0; k < n_out; ++k) {
                           // The cotangent is band-major while dm is frame-major: with n_out 13
                           // and 100 frames, row 1, coefficient 2, frame 5 is read at (13 + 2) *
                           // 100 + 5 = 1505.
                           const Real g = cot[(b * n_out + k) * frames + t];
                           const Real* d = dct + static_cast<std::int64_t>(k) * n_bands;
                           // Adding g times DCT row k for every k gives the transposed matrix
                           // applied to this frame's cotangent, without ever walking the matrix by
                           // columns.
                           for (std::int64_t m = 0; m < n_bands; ++m)
                             row[m] = std::fma(g, d[m], row[m]);
                         }
                         if (clamp) {
                           const Real* v = mel_db.data() + i * n_bands;
                           Real s = 0;
                           for (std::int64_t m = 0; m < n_bands; ++m) {
                             // Same strict test as the forward clamp, so a value equal to the
                             // threshold keeps its own gradient. For values 10, -90, -75 with
                             // threshold -70 and gradients 0.5, 0.2, 0.3, the sum is 0.5 and the
                             // row becomes 0.5, 0, 0.
                             if (thr[b] > v[m]) {
                               s += row[m];
                               row[m] = 0;
                             }
                           }
                           // The sum is parked per item because the peak may lie in a frame that
                           // another task is working on; adding to it here would race with that
                           // task or be erased by its fill.
                           clamp_sum[i] = s;
                         }
                       }
                     });
  // Runs after all rows of dm are complete. The peak is never clamped itself, since top_db is not
  // negative, so its entry still holds its own gradient and the total is added to it. Summing
  // serially in frame order keeps the result independent of the thread split.
  if (clamp) {
    for (std::int64_t b = 0; b < batch; ++b) {
      Real total = 0;
      for (std::int64_t t = 0; t < frames; ++t) total += clamp_sum[b * frames + t];
      dm[b * n_bands * frames + peak_at[b]] += total;
    }
  }
  // The view only points at dm and bands, which must stay alive until the adjoint returns. Band m
  // of frame t in row b is found at b * batch_stride + t * n_bands + m, the layout the mel kernel
  // wrote.
  MelCotangentView<Real> view;
  view.n_bins = n_fft / 2 + 1;
  view.magnitude = false;
  view.frames = frames;
  view.bands = &bands;
  view.cotangent = dm.data();
  view.batch_stride = n_bands * frames;
  view.band_stride = 1;
  view.frame_stride = n_bands;
  view.is_db = true;
  view.eps = static_cast<Real>(eps);
  // The only place out is written, so the call is made even when there are no frames.
  mel_adjoint_kernel<Real>(x, batch, window, n_fft, hop, center, length, out, view);
}

#define WISPEN_CEPSTRA_INSTANCES(Real)                                                             \
  template void cepstra_kernel<Real>(                                                              \
      const Real*, std::int64_t, std::int64_t, const Real*, const std::vector<SparseBand<Real>>&,  \
      std::int32_t, std::int32_t, bool, const Real*, std::int32_t, double, double, Real*);         \
  template void cepstra_adjoint_kernel<Real>(const Real*, const Real*, std::int64_t, std::int64_t, \
                                             const Real*, const std::vector<SparseBand<Real>>&,    \
                                             std::int32_t, std::int32_t, bool, const Real*,        \
                                             std::int32_t, double, double, Real*);
// The kernel bodies live in this source file, so other sources can link just the precisions
// instantiated here.
WISPEN_CEPSTRA_INSTANCES(double)
WISPEN_CEPSTRA_INSTANCES(float)
#undef WISPEN_CEPSTRA_INSTANCES

}  // namespace wispen
