// CPU mel spectrogram on the STFT's framing body (frames inside the signal transformed in
// place when the fast real transform applies), and its adjoint on the shared back-projection
// with the forward spectrum recomputed per frame.
#include "engine/framed/mel.h"

#include <cmath>

#include "common/parallel_loops.h"
#include "common/thread_settings.h"
#include "common/work_split.h"
#include "engine/base/aligned_vector.h"
#include "engine/framed/backproject.h"
#include "engine/framed/frame_rows.h"
#include "engine/framed/frame_workspace.h"
#include "engine/framed/stft_frame.h"
#include "engine/rfft/row_drivers.h"
#include "engine/simd/vector_primitives.h"

namespace wispen {
namespace {

// The forward kernel numbers every frame of the batch as an item and shares the items out in
// chunks. For each frame group, the step lambda fills a per-thread spectrum buffer, and
// mel_band_row reduces each spectrum row to one output row. The adjoint hands the shared
// back-projection a callback that recomputes each spectrum and overwrites it with the gradient
// with respect to that spectrum. The small overloads let the templates pick the float or double
// vector primitive by argument type.
double dot(const double* a, const double* b, std::int64_t n) {
  return dot_f64(a, b, n);
}
float dot(const float* a, const float* b, std::int64_t n) {
  return dot_f32(a, b, n);
}
void log10_inplace(double* x, std::int32_t n) {
  log10_inplace_f64(x, n);
}
void log10_inplace(float* x, std::int32_t n) {
  log10_inplace_f32(x, n);
}

// One spectrum row to the n_bands values of one result row.
template <class Real>
void mel_band_row(const Real* spec, const std::vector<SparseBand<Real>>& bands, bool is_db,
                  Real eps, Real* out) {
  // Bands spanning at least 64 bytes of weights (8 doubles or 16 floats) go to the vector dot
  // product; shorter ones are summed inline. A band of 7 doubles is looped, one of 8 is not.
  const std::size_t dot_from = sizeof(Real) == 8 ? 8 : 16;
  const auto n_bands = static_cast<std::int32_t>(bands.size());
  for (std::int32_t m = 0; m < n_bands; ++m) {
    const SparseBand<Real>& band = bands[m];
    const std::size_t len = band.weights.size();
    Real acc = 0;
    if (len >= dot_from) {
      acc = dot(band.weights.data(), spec + band.lo, static_cast<std::int64_t>(len));
    } else {
      for (std::size_t j = 0; j < len; ++j) acc += band.weights[j] * spec[band.lo + j];
    }
    // A band without weights leaves acc at 0, so with eps 1e-10 it ends up as -100 dB. Adding eps
    // must come before the logarithm, which runs over the finished row in one call.
    out[m] = is_db ? acc + eps : acc;
  }
  if (is_db) {
    log10_inplace(out, n_bands);
    for (std::int32_t m = 0; m < n_bands; ++m) out[m] *= Real(10);
  }
}

}  // namespace

template <class Real>
void mel_kernel(const Real* x, std::int64_t batch, std::int64_t length, const Real* window,
                const std::vector<SparseBand<Real>>& bands, std::int32_t n_fft, std::int32_t hop,
                bool center, bool is_db, double power, double eps, Real* out) {
  const std::int64_t frames = stft_frame_count(length, n_fft, hop, center);
  const std::int64_t items = batch * frames;
  // An empty batch stops here, but only after stft_frame_count has had its chance to throw on a
  // signal that is too short.
  if (items <= 0) return;
  const std::int32_t bins = n_fft / 2 + 1;
  const auto n_bands = static_cast<std::int64_t>(bands.size());
  const bool magnitude = power == 1.0;
  const auto e = static_cast<Real>(eps);
  const FramedSignal<Real> sig{x,     batch, length, frames, n_fft, hop, center ? n_fft / 2 : 0,
                               window};
  const FrameStep<Real> step = [&](const FrameGroup<Real>& g) {
    // Each thread owns one buffer per Real type and reuses it from group to group, so tasks don't
    // share spectra and repeated groups need few allocations.
    thread_local AlignedVector<Real> spectra;
    spectra.resize(static_cast<std::size_t>(g.count) * bins);
    // Direct groups pass row pointers and the window to the gather transforms; other groups are
    // read from the workspace g.ws, where no window argument is passed.
    if (g.direct) {
      if (magnitude) {
        rfft_magnitude_rows_gather<Real>(g.rows, window, spectra.data(), g.count, n_fft);
      } else {
        rfft_power_rows_gather<Real>(g.rows, window, spectra.data(), g.count, n_fft);
      }
    } else if (magnitude) {
      frame_magnitude_rows<Real>(g.ws, spectra.data(), bins, g.count);
    } else {
      frame_power_rows<Real>(g.ws, spectra.data(), bins, g.count);
    }
    // Output rows are addressed by global item number. With 100 frames per signal and 80 bands,
    // frame 5 of signal 2 is item 205 and starts at element 16400, so different items write
    // separate rows.
    for (std::int32_t r = 0; r < g.count; ++r) {
      mel_band_row<Real>(spectra.data() + static_cast<std::int64_t>(r) * bins, bands, is_db, e,
                         out + (g.first_item + r) * n_bands);
    }
  };
  const std::int64_t grain = chunk_rows(n_fft, items, rows_per_task<Real>(n_fft));
  parallel_for_range(
      items, grain, effective_thread_count(),
      [&](std::int64_t begin, std::int64_t end) { stft_frame_rows<Real>(sig, begin, end, step); });
}

// Applies the chain rule backwards for each frame: band cotangent, optional dB derivative,
// gradient per bin, then gradient per complex bin. The back-projection carries the result on to
// the signal.
template <class Real>
void mel_adjoint_kernel(const Real* x, std::int64_t batch, const Real* window, std::int32_t n_fft,
                        std::int32_t hop, bool center, std::int64_t length, Real* out,
                        const MelCotangentView<Real>& view) {
  const std::int32_t bins = n_fft / 2 + 1;
  const std::int64_t pad = center ? n_fft / 2 : 0;
  const Real db_scale = static_cast<Real>(4.342944819032518);  // 10 / ln 10
  const SpectrumGradient<Real> produce = [&](std::int64_t b, std::int64_t f, std::int32_t count,
                                             std::complex<Real>* d) {
    // Fills d with the forward spectra; the loops below replace them row by row with gradients, so
    // a row's s must be taken before that row is overwritten.
    recompute_frame_spectra<Real>(x, length, b, f, count, window, n_fft, hop, pad, d);
    thread_local AlignedVector<Real> s;
    thread_local AlignedVector<Real> ds;
    s.resize(static_cast<std::size_t>(bins));
    ds.resize(static_cast<std::size_t>(bins));
    for (std::int32_t r = 0; r < count; ++r) {
      std::complex<Real>* row = d + static_cast<std::int64_t>(r) * bins;
      for (std::int32_t k = 0; k < bins; ++k) {
        const Real p = row[k].real() * row[k].real() + row[k].imag() * row[k].imag();
        s[k] = view.magnitude ? std::sqrt(p) : p;
        // The buffer outlives the frame, so the sums of the previous frame have to be cleared
        // before bands accumulate into it.
        ds[k] = 0;
      }
      const Real* cot = view.cotangent + b * view.batch_stride + (f + r) * view.frame_stride;
      const auto n_bands = static_cast<std::int32_t>(view.bands->size());
      for (std::int32_t m = 0; m < n_bands; ++m) {
        const SparseBand<Real>& band = (*view.bands)[m];
        Real g = cot[m * view.band_stride];
        if (view.is_db) {
          Real mel = 0;
          for (std::size_t j = 0; j < band.weights.size(); ++j) {
            mel += band.weights[j] * s[band.lo + j];
          }
          // The derivative of the logarithm depends on the band value, which is why mel is summed
          // again here. A cotangent of 1 with mel + eps = 2 becomes about 2.17.
          g = g * db_scale / (mel + view.eps);
        }
        for (std::size_t j = 0; j < band.weights.size(); ++j) {
          // Neighbouring bands may cover the same bin, so contributions are added rather than
          // assigned.
          ds[band.lo + j] = std::fma(g, band.weights[j], ds[band.lo + j]);
        }
      }
      for (std::int32_t k = 0; k < bins; ++k) {
        if (view.magnitude) {
          const Real mag = std::sqrt(row[k].real() * row[k].real() + row[k].imag() * row[k].imag());
          // The magnitude gradient follows the direction of the bin: 3+4i with ds 10 has magnitude
          // 5 and becomes 6+8i. A zero bin has no direction and gets 0, which avoids dividing by
          // zero.
          row[k] = mag > 0 ? row[k] * (ds[k] / mag) : std::complex<Real>(0);
        } else {
          // Squared magnitude contributes a factor of 2 and needs no division: 3+4i with ds 10
          // becomes 60+80i.
          row[k] = row[k] * (Real(2) * ds[k]);
        }
      }
    }
  };
  backproject_frame_spectra<Real>(batch, view.frames, window, n_fft, hop, center, length, out,
                                  produce);
}

// The template bodies live in this source file, so the instantiations for both precisions give
// other translation units something to link against.
#define WISPEN_MEL_INSTANCES(Real)                                                                 \
  template void mel_kernel<Real>(const Real*, std::int64_t, std::int64_t, const Real*,             \
                                 const std::vector<SparseBand<Real>>&, std::int32_t, std::int32_t, \
                                 bool, bool, double, double, Real*);                               \
  template void mel_adjoint_kernel<Real>(const Real*, std::int64_t, const Real*, std::int32_t,     \
                                         std::int32_t, bool, std::int64_t, Real*,                  \
                                         const MelCotangentView<Real>&);
WISPEN_MEL_INSTANCES(double)
WISPEN_MEL_INSTANCES(float)
#undef WISPEN_MEL_INSTANCES

}  // namespace wispen
