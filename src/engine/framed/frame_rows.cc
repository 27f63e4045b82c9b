// Framing body and copy-group row routines, each one template instantiated for double and
// float.
#include "engine/framed/frame_rows.h"

#include <cmath>
#include <cstring>

#include "engine/fft/length_predicates.h"
#include "engine/framed/stft_frame.h"
#include "engine/rfft/batch.h"
#include "engine/rfft/row_drivers.h"

namespace wispen {
namespace {

// The per-thread row-pointer table of one precision.
template <typename Real>
std::vector<const Real*>& row_table(std::int64_t n);
// Each precision has its own scratch vector because the element types differ; callers must bind
// the result by reference to fill the thread's table and not a copy.
template <>
std::vector<const double*>& row_table<double>(std::int64_t n) {
  return thread_scratch_vec8_a(n);
}
template <>
std::vector<const float*>& row_table<float>(std::int64_t n) {
  return thread_scratch_vec8_b(n);
}

// Cuts the range into runs of frames that share one mode and calls step once per run. Items are
// numbered through all batch rows, so a group may hold the last frames of one row and the first of
// the next.
template <typename Real>
void frame_rows(const FramedSignal<Real>& sig, std::int64_t begin, std::int64_t end,
                const FrameStep<Real>& step) {
  if (begin >= end) return;
  FrameWorkspace<Real>* ws = frame_workspace<Real>(sig.n_fft);
  std::vector<const Real*>& table = row_table<Real>(ws->rows_per_task);
  const bool fast = rfft_fast_path_ok(ws);
  const std::int64_t n = sig.n_fft;
  // Each pass takes at least one frame, as the first one sets the group's mode and so cannot fail
  // the mode test; this relies on rows_per_task being at least 1.
  while (begin < end) {
    bool direct = false;
    std::int32_t count = 0;
    for (std::int64_t item = begin; count < ws->rows_per_task && item < end; ++item, ++count) {
      const std::int64_t b = item / sig.frames;
      // With 10 frames per row, hop 4 and pad 8, item 13 is frame 3 of row 1 and starts at 3 * 4 -
      // 8 = 4. Centred frames near the beginning get a negative start.
      const std::int64_t start = (item - b * sig.frames) * sig.hop - sig.pad;
      const Real* row = sig.signal + b * sig.length;
      const bool inside = start >= 0 && start + n <= sig.length;
      if (count == 0) direct = fast && inside;
      // A frame of the other mode ends the group uncounted and opens the next one. With n_fft 8,
      // hop 4, pad 4, length 16 and a fast transform, the five frames start at -4, 0, 4, 8 and 12,
      // giving a copy group of one, a direct group of three and a copy group for the last.
      if ((fast && inside) != direct) break;
      if (direct) {
        // Only the address is stored, so the signal must stay unchanged until step has run.
        table[count] = row + start;
        continue;
      }
      Real* dst = ws->frame_buf.data() + count * n;
      // Reached for inside frames when the fast transform does not apply; no index needs
      // reflecting, so the whole frame is windowed in one call.
      if (inside) {
        apply_window<Real>(row + start, sig.window, dst, sig.n_fft);
      } else {
        for (std::int64_t j = 0; j < n; ++j) {
          dst[j] = row[reflect_index(start + j, sig.length)] * sig.window[j];
        }
      }
    }
    // The group borrows the thread's table and workspace, which the next group overwrites, so step
    // must finish with them before returning. In a copy group the table is not filled and must not
    // be read.
    step(FrameGroup<Real>{ws, table.data(), begin, count, direct});
    begin += count;
  }
}

// Source rows are packed width apart; the strides count reals, not bytes, and the two areas must
// not overlap.
template <typename Real>
void copy_rows(const Real* src, std::int64_t width, Real* dst, std::int64_t dst_stride,
               std::int32_t count) {
  for (std::int32_t r = 0; r < count; ++r) {
    std::memcpy(dst + r * dst_stride, src + r * width,
                static_cast<std::size_t>(width) * sizeof(Real));
  }
}

// Magnitudes (kPower false) or powers of the first count frame rows.
template <typename Real, bool kPower>
void value_rows(FrameWorkspace<Real>* ws, Real* out, std::int32_t out_stride, std::int32_t count) {
  const std::int32_t n = ws->n;
  const std::int32_t bins = ws->bins;
  // Even lengths with a fast half go straight to real rows; other lengths take the general complex
  // transform below.
  if (n % 2 == 0 && is_fast_length(n / 2)) {
    const RowView<const Real> in{ws->frame_buf.data(), n};
    Real* target = out;
    // These transforms write rows packed bins apart, so a wider stride goes through value_buf and
    // is copied out. With 257 bins and a stride of 260, the last three reals of each output row's
    // slot are left untouched.
    if (out_stride != bins) {
      ws->value_buf.resize(static_cast<std::size_t>(count) * bins);
      target = ws->value_buf.data();
    }
    const RowView<Real> rows{target, bins};
    if constexpr (kPower) {
      rfft_power_rows_strided<Real>(in, count, n, rows);
    } else {
      rfft_magnitude_rows_strided<Real>(in, count, n, rows);
    }
    if (target != out) copy_rows(target, bins, out, out_stride, count);
    return;
  }
  ws->spectrum_buf.resize(static_cast<std::size_t>(count) * bins);
  rfft_batch<Real>(ws->frame_buf.data(), ws->spectrum_buf.data(), count, n);
  for (std::int32_t r = 0; r < count; ++r) {
    const std::complex<Real>* spec = ws->spectrum_buf.data() + static_cast<std::int64_t>(r) * bins;
    Real* dst = out + static_cast<std::int64_t>(r) * out_stride;
    for (std::int32_t k = 0; k < bins; ++k) {
      const Real re = spec[k].real();
      const Real im = spec[k].imag();
      // For re 3 and im 4 this is 9 + 16 = 25, stored as the power, or as 5 for the magnitude.
      const Real power = std::fma(re, re, im * im);
      dst[k] = kPower ? power : std::sqrt(power);
    }
  }
}

}  // namespace

template <class Real>
void stft_frame_rows(const FramedSignal<Real>& sig, std::int64_t begin, std::int64_t end,
                     const FrameStep<Real>& step) {
  frame_rows(sig, begin, end, step);
}

// Valid only after a copy group: a direct group leaves its frames in the signal, so frame_buf
// would still hold older rows. The same holds for the power routine.
template <class Real>
void frame_magnitude_rows(FrameWorkspace<Real>* ws, Real* out, std::int32_t out_stride,
                          std::int32_t count) {
  value_rows<Real, false>(ws, out, out_stride, count);
}

template <class Real>
void frame_power_rows(FrameWorkspace<Real>* ws, Real* out, std::int32_t out_stride,
                      std::int32_t count) {
  value_rows<Real, true>(ws, out, out_stride, count);
}

template void frame_magnitude_rows<double>(FrameWorkspace<double>* ws, double* out,
                                           std::int32_t out_stride, std::int32_t count);
template void frame_magnitude_rows<float>(FrameWorkspace<float>* ws, float* out,
                                          std::int32_t out_stride, std::int32_t count);
template void frame_power_rows<double>(FrameWorkspace<double>* ws, double* out,
                                       std::int32_t out_stride, std::int32_t count);
template void frame_power_rows<float>(FrameWorkspace<float>* ws, float* out,
                                      std::int32_t out_stride, std::int32_t count);
template void stft_frame_rows<double>(const FramedSignal<double>& sig, std::int64_t begin,
                                      std::int64_t end, const FrameStep<double>& step);
template void stft_frame_rows<float>(const FramedSignal<float>& sig, std::int64_t begin,
                                     std::int64_t end, const FrameStep<float>& step);

}  // namespace wispen
