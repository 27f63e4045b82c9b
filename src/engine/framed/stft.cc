// CPU STFT: the framing body with one of three transform steps (complex, magnitude, power with
// an optional dB pass), split over the worker pool in chunks of whole frame groups. Direct
// groups (frames inside the signal, fast real transform) are transformed in place with the
// window applied as the transform loads them; every result lands straight in the output.
#include "engine/framed/stft.h"

#include <complex>

#include "common/parallel_loops.h"
#include "common/thread_settings.h"
#include "common/work_split.h"
#include "engine/framed/frame_rows.h"
#include "engine/framed/frame_workspace.h"
#include "engine/framed/stft_frame.h"
#include "engine/rfft/row_drivers.h"

namespace wispen {
namespace {

// The transform step of one output kind, writing the group's rows in place in `out`.
template <typename Real>
FrameStep<Real> stft_step(OutputKind kind, const Real* window, std::int32_t n_fft, Real eps,
                          void* out) {
  const std::int32_t bins = n_fft / 2 + 1;
  switch (kind) {
    case OutputKind::kMagnitude:
      return [=](const FrameGroup<Real>& g) {
        Real* rows = static_cast<Real*>(out) + g.first_item * bins;
        if (g.direct) {
          rfft_magnitude_rows_gather<Real>(g.rows, window, rows, g.count, n_fft);
        } else {
          frame_magnitude_rows<Real>(g.ws, rows, bins, g.count);
        }
      };
    case OutputKind::kPower:
    case OutputKind::kDb: {
      const bool db = kind == OutputKind::kDb;
      return [=](const FrameGroup<Real>& g) {
        Real* rows = static_cast<Real*>(out) + g.first_item * bins;
        if (g.direct) {
          rfft_power_rows_gather<Real>(g.rows, window, rows, g.count, n_fft);
        } else {
          frame_power_rows<Real>(g.ws, rows, bins, g.count);
        }
        if (db) db_rows<Real>(rows, g.count, bins, eps);
      };
    }
    case OutputKind::kComplex:
      break;
  }
  return [=](const FrameGroup<Real>& g) {
    std::complex<Real>* rows = static_cast<std::complex<Real>*>(out) + g.first_item * bins;
    if (g.direct) {
      rfft_frames<Real>(g.ws, g.rows, window, rows, bins, g.count);
    } else {
      rfft_rows_to_strided<Real>(g.ws, rows, bins, g.count);
    }
  };
}

template <typename Real>
void stft_kernel(const Real* signal, std::int64_t batch, std::int64_t length, const Real* window,
                 std::int32_t n_fft, std::int32_t hop, bool center, OutputKind kind, double eps,
                 void* out) {
  const std::int64_t frames = stft_frame_count(length, n_fft, hop, center);
  const std::int64_t items = batch * frames;
  if (items <= 0) return;
  const FramedSignal<Real> sig{signal, batch, length, frames, n_fft, hop, center ? n_fft / 2 : 0,
                               window};
  const FrameStep<Real> step = stft_step<Real>(kind, window, n_fft, static_cast<Real>(eps), out);
  const std::int64_t grain = chunk_rows(n_fft, items, rows_per_task<Real>(n_fft));
  parallel_for_range(
      items, grain, effective_thread_count(),
      [&](std::int64_t begin, std::int64_t end) { stft_frame_rows<Real>(sig, begin, end, step); });
}

}  // namespace

void stft_kernel_f64(const double* signal, std::int64_t batch, std::int64_t length,
                     const double* window, std::int32_t n_fft, std::int32_t hop, bool center,
                     OutputKind kind, double eps, void* out) {
  stft_kernel(signal, batch, length, window, n_fft, hop, center, kind, eps, out);
}

void stft_kernel_f32(const float* signal, std::int64_t batch, std::int64_t length,
                     const float* window, std::int32_t n_fft, std::int32_t hop, bool center,
                     OutputKind kind, double eps, void* out) {
  stft_kernel(signal, batch, length, window, n_fft, hop, center, kind, eps, out);
}

}  // namespace wispen
