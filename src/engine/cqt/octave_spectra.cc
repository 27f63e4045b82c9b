// Gathered frames go through a per-thread pointer table; copied frames through the workspace's
// frame rows.
#include "engine/cqt/octave_spectra.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace wispen {

// Walks the requested frames in runs that are either all readable in place or all in need of a
// copy, and sends each run to one transform call. Both branches write with row stride ws->bins, so
// the split never shows in the layout of spec.
template <class Real>
void octave_frame_spectra(FrameWorkspace<Real>* ws, bool fast, const Real* row, std::int64_t len,
                          std::int64_t t0, std::int32_t count, std::int32_t hop,
                          std::complex<Real>* spec) {
  // Kept per thread so that its capacity survives between calls; the entries in use are rewritten
  // before every transform.
  thread_local std::vector<const Real*> table;
  const std::int32_t n = ws->n;
  const std::int64_t pad = n / 2;
  // With n = 8, hop = 4 and len = 16, frame 0 starts at -4 and is copied, frames 1 to 3 start at
  // 0, 4 and 8 and are read in place, and frame 4 starts at 12 and is copied. Without fast, every
  // frame is copied.
  const auto inside = [&](std::int64_t t) {
    const std::int64_t s = t * hop - pad;
    return fast && s >= 0 && s + n <= len;
  };
  for (std::int32_t i = 0; i < count;) {
    const bool direct = inside(t0 + i);
    std::int32_t group = 1;
    while (i + group < count && inside(t0 + i + group) == direct) ++group;
    std::complex<Real>* dst = spec + static_cast<std::int64_t>(i) * ws->bins;
    if (direct) {
      table.resize(static_cast<std::size_t>(group));
      for (std::int32_t g = 0; g < group; ++g) table[g] = row + (t0 + i + g) * hop - pad;
      rfft_frames<Real>(ws, table.data(), nullptr, dst, ws->bins, group);
    } else {
      for (std::int32_t g = 0; g < group; ++g) {
        Real* frame = ws->frame_buf.data() + static_cast<std::int64_t>(g) * n;
        const std::int64_t s = (t0 + i + g) * hop - pad;
        // Samples [a, e) of the frame come from the row, the rest are zeros. For n = 8, s = -4,
        // len = 16 this gives a = 4, e = 8. The lower bound a on e keeps the range from inverting:
        // a frame starting at 20 gets a = e = 0 and is all zeros, and the copy is skipped.
        const std::int64_t a = std::clamp<std::int64_t>(-s, 0, n);
        const std::int64_t e = std::clamp<std::int64_t>(len - s, a, n);
        std::fill(frame, frame + a, Real(0));
        if (e > a)
          std::memcpy(frame + a, row + s + a, static_cast<std::size_t>(e - a) * sizeof(Real));
        std::fill(frame + e, frame + n, Real(0));
      }
      rfft_rows_to_strided<Real>(ws, dst, ws->bins, group);
    }
    i += group;
  }
}

template void octave_frame_spectra<double>(FrameWorkspace<double>*, bool, const double*,
                                           std::int64_t, std::int64_t, std::int32_t, std::int32_t,
                                           std::complex<double>*);
template void octave_frame_spectra<float>(FrameWorkspace<float>*, bool, const float*, std::int64_t,
                                          std::int64_t, std::int32_t, std::int32_t,
                                          std::complex<float>*);

}  // namespace wispen
