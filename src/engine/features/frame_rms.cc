// Frame RMS. Frames wholly inside the row are summed by fused multiply-adds in two half-width
// accumulators per step of 4 doubles or 8 floats, with no index mapping; only frames that touch
// the padding go through the reflection. The adjoint is a gather: each sample collects its own
// contributions, so tasks never write the same element.
#include "engine/features/frame_rms.h"

#include <algorithm>
#include <cmath>

#include "common/parallel_loops.h"
#include "common/thread_settings.h"
#include "common/work_split.h"
#include "engine/framed/stft_frame.h"

namespace wispen {
namespace {

// The lanes and the order in which they are reduced fix the rounding, so changing either can
// change the last bits of the result. For fl = 10 in double, two steps cover samples 0..7 and the
// last two are added to the reduced sum one by one.
template <typename Real>
Real inner_square_sum(const Real* v, std::int32_t fl) {
  constexpr int W = sizeof(Real) == 8 ? 4 : 8;
  constexpr int H = W / 2;
  Real lo[H] = {}, hi[H] = {};
  const std::int32_t full = fl / W * W;
  for (std::int32_t j = 0; j < full; j += W) {
    for (int l = 0; l < H; ++l) {
      lo[l] = std::fma(v[j + l], v[j + l], lo[l]);
      hi[l] = std::fma(v[j + H + l], v[j + H + l], hi[l]);
    }
  }
  Real sum;
  if constexpr (H == 4) {
    sum = ((lo[0] + hi[0]) + (lo[2] + hi[2])) + ((lo[1] + hi[1]) + (lo[3] + hi[3]));
  } else {
    sum = (lo[0] + hi[0]) + (lo[1] + hi[1]);
  }
  for (std::int32_t j = full; j < fl; ++j) sum = std::fma(v[j], v[j], sum);
  return sum;
}

}  // namespace

// Work is split over the flat index i = b · frames + t, so a single long signal is shared between
// tasks as well as a large batch.
template <typename Real>
void frame_rms(const Real* x, std::int64_t B, std::int64_t L, std::int32_t fl, std::int32_t hop,
               bool center, std::int64_t frames, Real* y) {
  constexpr int W = sizeof(Real) == 8 ? 4 : 8;
  const std::int64_t pad = center ? fl / 2 : 0;
  const std::int64_t items = B * frames;
  parallel_for_range(items, chunk_rows(fl, items, 1), effective_thread_count(),
                     [&](std::int64_t begin, std::int64_t end) {
                       for (std::int64_t i = begin; i < end; ++i) {
                         const std::int64_t b = i / frames, t = i % frames;
                         const Real* row = x + b * L;
                         const std::int64_t s = t * hop - pad;
                         Real sum = 0;
                         // With L = 10, fl = 4, hop = 2 and center, the padding is 2: frame 0
                         // starts at -2 and is reflected, frames 1 to 4 start at 0 to 6 and lie
                         // inside, and frame 5 starts at 8 and is reflected. Frames shorter than
                         // one step of W also take the index loop, so these inner frames use the
                         // lanes in double but not in float.
                         if (s >= 0 && s + fl <= L && fl >= W) {
                           sum = inner_square_sum(row + s, fl);
                         } else {
                           for (std::int64_t p = s; p < s + fl; ++p) {
                             const Real v = row[reflect_index(p, L)];
                             sum = std::fma(v, v, sum);
                           }
                         }
                         y[i] = std::sqrt(sum / static_cast<Real>(fl));
                       }
                     });
}

// Uses d y / d x = x / (fl · y) for each occurrence of a sample in a frame. y must be the forward
// result for the same x and framing, as it is not recomputed.
template <typename Real>
void frame_rms_adjoint(const Real* x, const Real* y, const Real* g, std::int64_t B, std::int64_t L,
                       std::int32_t fl, std::int32_t hop, bool center, std::int64_t frames,
                       Real* dx) {
  const std::int64_t pad = center ? fl / 2 : 0;
  const std::int64_t span = L + 2 * pad;
  const Real flr = static_cast<Real>(fl);
  parallel_for_range(B * L, 1, effective_thread_count(), [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) {
      const std::int64_t b = i / L, n = i % L;
      const Real* yb = y + b * frames;
      const Real* gb = g + b * frames;
      // Positions, relative to the unpadded start, where sample n can appear: itself, its mirror
      // about sample 0, its mirror about sample L - 1, and itself one reflection period (2L - 2)
      // earlier. For L = 5, n = 3 they are 3, -3, 5 and -5; with a padding of 2 only 3 and 5 fall
      // inside the padded signal.
      const std::int64_t images[4] = {n, -n, 2 * L - 2 - n, n - (2 * L - 2)};
      Real acc = 0;
      for (int k = 0; k < 4; ++k) {
        const std::int64_t p = images[k];
        // Images can coincide: n = 0 is its own mirror about the start and n = L - 1 about the
        // end. Without this test those samples would be counted twice.
        if (std::find(images, images + k, p) != images + k) continue;
        const std::int64_t q = p + pad;
        if (q < 0 || q >= span) continue;
        // Frame t covers q when t · hop <= q < t · hop + fl. The numerator holds the ceiling of (q
        // - fl + 1) / hop as an integer division; when it is negative the maximum with 0 takes
        // over. For fl = 4, hop = 2, q = 5 the range is frames 1 to 2, covering 2..5 and 4..7.
        const std::int64_t first = std::max<std::int64_t>(0, (hop - fl + q) / hop);
        const std::int64_t last = std::min<std::int64_t>(q / hop, frames - 1);
        for (std::int64_t t = first; t <= last; ++t) {
          // A frame of zero level would divide by zero, so it contributes nothing.
          if (yb[t] > Real(0)) acc += x[i] * gb[t] / (flr * yb[t]);
        }
      }
      dx[i] = acc;
    }
  });
}

template void frame_rms<float>(const float*, std::int64_t, std::int64_t, std::int32_t, std::int32_t,
                               bool, std::int64_t, float*);
template void frame_rms<double>(const double*, std::int64_t, std::int64_t, std::int32_t,
                                std::int32_t, bool, std::int64_t, double*);
template void frame_rms_adjoint<float>(const float*, const float*, const float*, std::int64_t,
                                       std::int64_t, std::int32_t, std::int32_t, bool, std::int64_t,
                                       float*);
template void frame_rms_adjoint<double>(const double*, const double*, const double*, std::int64_t,
                                        std::int64_t, std::int32_t, std::int32_t, bool,
                                        std::int64_t, double*);

}  // namespace wispen
