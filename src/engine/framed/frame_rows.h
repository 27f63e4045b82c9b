// The framing body of the framed forward operations and the row routines of its copy groups.
// A range of items is walked in groups of up to rows_per_task frames: frames inside the signal
// are read in place through a row-pointer table when the fast real transform applies (direct
// groups, the window applied as the transform loads them); the others are windowed, with
// reflect padding, into the thread's workspace frame rows (copy groups). Each operation hands
// in the transform step that turns a group into its output rows.
#pragma once

#include <complex>
#include <cstdint>
#include <functional>

#include "engine/framed/frame_workspace.h"

namespace wispen {

// One call's signal and frame geometry, as the framing body reads it.
template <typename Real>
struct FramedSignal {
  const Real* signal;  // batch rows of length samples, back to back
  std::int64_t batch;
  std::int64_t length;
  std::int64_t frames;  // per batch row
  std::int32_t n_fft;
  std::int32_t hop;
  std::int32_t pad;    // n_fft / 2 when centred, else 0
  const Real* window;  // n_fft values
};

// A group of consecutive items handed to an operation's transform step. Direct groups read
// their frames in place through `rows` (the window not yet applied); copy groups hold their
// windowed frames in the workspace frame rows 0 .. count - 1.
template <typename Real>
struct FrameGroup {
  FrameWorkspace<Real>* ws;
  const Real* const* rows;
  std::int64_t first_item;
  std::int32_t count;
  bool direct;
};

template <typename Real>
using FrameStep = std::function<void(const FrameGroup<Real>&)>;

// The framing body: walks items [begin, end) in groups of at most rows_per_task frames of one
// mode (direct when the fast real transform applies and the frame lies inside the signal, else
// copy) and runs `step` on each group in item order.
template <class Real>
void stft_frame_rows(const FramedSignal<Real>& sig, std::int64_t begin, std::int64_t end,
                     const FrameStep<Real>& step);
inline void stft_frame_rows_f64(const FramedSignal<double>& sig, std::int64_t begin,
                                std::int64_t end, const FrameStep<double>& step) {
  stft_frame_rows<double>(sig, begin, end, step);
}
inline void stft_frame_rows_f32(const FramedSignal<float>& sig, std::int64_t begin,
                                std::int64_t end, const FrameStep<float>& step) {
  stft_frame_rows<float>(sig, begin, end, step);
}

// Row routines of copy groups: the first count workspace frame rows transformed into output
// rows out_stride reals apart, as magnitudes or powers (complex bins: rfft_rows_to_strided_*
// of framed/frame_workspace.h).
template <class Real>
void frame_magnitude_rows(FrameWorkspace<Real>* ws, Real* out, std::int32_t out_stride,
                          std::int32_t count);
inline void frame_magnitude_rows_f64(FrameWorkspace<double>* ws, double* out,
                                     std::int32_t out_stride, std::int32_t count) {
  frame_magnitude_rows<double>(ws, out, out_stride, count);
}
inline void frame_magnitude_rows_f32(FrameWorkspace<float>* ws, float* out, std::int32_t out_stride,
                                     std::int32_t count) {
  frame_magnitude_rows<float>(ws, out, out_stride, count);
}
template <class Real>
void frame_power_rows(FrameWorkspace<Real>* ws, Real* out, std::int32_t out_stride,
                      std::int32_t count);
inline void frame_power_rows_f64(FrameWorkspace<double>* ws, double* out, std::int32_t out_stride,
                                 std::int32_t count) {
  frame_power_rows<double>(ws, out, out_stride, count);
}
inline void frame_power_rows_f32(FrameWorkspace<float>* ws, float* out, std::int32_t out_stride,
                                 std::int32_t count) {
  frame_power_rows<float>(ws, out, out_stride, count);
}

}  // namespace wispen
