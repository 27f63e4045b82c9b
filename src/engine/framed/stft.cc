// CPU STFT: the framing body with one of three transform steps (complex, magnitude, power with
// an optional dB pass), split over the worker pool in chunks of whole frame groups. Direct
// groups (frames inside the signal, fast real transform) are transformed in place with the
// window applied as the transform loads them; every result lands straight in the output.
#include "engine/framed/stft.h"

#include <complex>

#include "common/parallel_loops.h"
#include "common/thread_settings.h"
#include "common/work_split.h"
#include "engine/base/precision_twin.h"
#include "engine/framed/frame_rows.h"
#include "engine/framed/frame_workspace.h"
#include "engine/framed/stft_frame.h"
#include "engine/rfft/row_drivers.h"

namespace wispen {
namespace {

// The engine entry points of one precision.
template <typename Real>
struct StftOps {
  static constexpr auto frame_rows = by_precision<Real>(stft_frame_rows_f64, stft_frame_rows_f32);
  static constexpr auto rows_per_task = by_precision<Real>(rows_per_task_f64, rows_per_task_f32);
  static constexpr auto load_window = by_precision<Real>(load_window_f64, load_window_f32);
  static constexpr auto frames = by_precision<Real>(rfft_frames_f64, rfft_frames_f32);
  static constexpr auto strided =
      by_precision<Real>(rfft_rows_to_strided_f64, rfft_rows_to_strided_f32);
  static constexpr auto magnitude_gather =
      by_precision<Real>(rfft_magnitude_rows_gather_f64, rfft_magnitude_rows_gather_f32);
  static constexpr auto power_gather =
      by_precision<Real>(rfft_power_rows_gather_f64, rfft_power_rows_gather_f32);
  static constexpr auto magnitude_rows =
      by_precision<Real>(frame_magnitude_rows_f64, frame_magnitude_rows_f32);
  static constexpr auto power_rows = by_precision<Real>(frame_power_rows_f64, frame_power_rows_f32);
  static constexpr auto db = by_precision<Real>(db_rows_f64, db_rows_f32);
};

// The transform step of one output kind, writing the group's rows in place in `out`.
template <typename Real>
FrameStep<Real> stft_step(std::int32_t kind, const Real* window, std::int32_t n_fft, Real eps,
                          void* out) {
  using Ops = StftOps<Real>;
  const std::int32_t bins = n_fft / 2 + 1;
  switch (static_cast<SpectrumKind>(kind)) {
    case SpectrumKind::kMagnitude:
      return [=](const FrameGroup<Real>& g) {
        Real* rows = static_cast<Real*>(out) + g.first_item * bins;
        if (g.direct) {
          Ops::magnitude_gather(g.rows, window, rows, g.count, n_fft);
        } else {
          Ops::magnitude_rows(g.ws, rows, bins, g.count);
        }
      };
    case SpectrumKind::kPower:
    case SpectrumKind::kDb: {
      const bool db = static_cast<SpectrumKind>(kind) == SpectrumKind::kDb;
      return [=](const FrameGroup<Real>& g) {
        Real* rows = static_cast<Real*>(out) + g.first_item * bins;
        if (g.direct) {
          Ops::power_gather(g.rows, window, rows, g.count, n_fft);
        } else {
          Ops::power_rows(g.ws, rows, bins, g.count);
        }
        if (db) Ops::db(rows, g.count, bins, eps);
      };
    }
    default:
      return [=](const FrameGroup<Real>& g) {
        std::complex<Real>* rows = static_cast<std::complex<Real>*>(out) + g.first_item * bins;
        if (g.direct) {
          Ops::frames(g.ws, g.rows, window, rows, bins, g.count);
        } else {
          Ops::strided(g.ws, rows, bins, g.count);
        }
      };
  }
}

template <typename Real>
void stft_kernel(const Real* signal, std::int64_t batch, std::int64_t length, const Real* window,
                 std::int32_t n_fft, std::int32_t hop, bool center, std::int32_t kind, double eps,
                 void* out) {
  const std::int64_t frames = stft_frame_count(length, n_fft, hop, center);
  const std::int64_t items = batch * frames;
  if (items <= 0) return;
  const FramedSignal<Real> sig{signal, batch, length, frames, n_fft, hop, center ? n_fft / 2 : 0,
                               window};
  const FrameStep<Real> step = stft_step<Real>(kind, window, n_fft, static_cast<Real>(eps), out);
  const std::int64_t grain = chunk_rows(n_fft, items, StftOps<Real>::rows_per_task(n_fft));
  parallel_for_range(items, grain, effective_thread_count(),
                     [&](std::int64_t begin, std::int64_t end) {
                       StftOps<Real>::frame_rows(sig, begin, end, step);
                     });
}

template <typename Real>
void stft_typed(const BufferView& signal, const BufferView& window, const BufferView& result,
                std::int32_t n_fft, std::int32_t hop, bool center, std::int32_t kind, double eps) {
  const std::vector<Real> w = StftOps<Real>::load_window(window, n_fft);
  stft_kernel(static_cast<const Real*>(signal.data), signal.dims[0], signal.dims[1], w.data(),
              n_fft, hop, center, kind, eps, result.data);
}

}  // namespace

void stft_typed_f64(const BufferView& signal, const BufferView& window, const BufferView& result,
                    std::int32_t n_fft, std::int32_t hop, bool center, std::int32_t kind,
                    double eps) {
  stft_typed<double>(signal, window, result, n_fft, hop, center, kind, eps);
}

void stft_typed_f32(const BufferView& signal, const BufferView& window, const BufferView& result,
                    std::int32_t n_fft, std::int32_t hop, bool center, std::int32_t kind,
                    double eps) {
  stft_typed<float>(signal, window, result, n_fft, hop, center, kind, eps);
}

void stft_kernel_f64(const double* signal, std::int64_t batch, std::int64_t length,
                     const double* window, std::int32_t n_fft, std::int32_t hop, bool center,
                     std::int32_t kind, double eps, void* out) {
  stft_kernel(signal, batch, length, window, n_fft, hop, center, kind, eps, out);
}

void stft_kernel_f32(const float* signal, std::int64_t batch, std::int64_t length,
                     const float* window, std::int32_t n_fft, std::int32_t hop, bool center,
                     std::int32_t kind, double eps, void* out) {
  stft_kernel(signal, batch, length, window, n_fft, hop, center, kind, eps, out);
}

}  // namespace wispen
