// Per-thread workspaces of the framed operations (STFT and its relatives, FFT convolution,
// constant-Q): every worker processes its frames in small groups, and keeps per frame length
// and precision one FrameWorkspace whose buffers are reused for every group, so the per-group
// work allocates only when a group is larger than any before it. Also here: the framed real
// FFT, which writes a group's spectra straight into the caller's rows when their stride is the
// bin count and through the workspace otherwise, and the test of whether a frame length takes
// the fast (windowed, gathered) real path.
#pragma once

#include <complex>
#include <cstdint>

#include "engine/base/aligned_vector.h"

namespace wispen {

// The workspace of one frame length n in one precision. Only the buffers change after
// creation; resizing one keeps its capacity when it shrinks and zeroes the entries it adds.
template <class Real>
struct FrameWorkspace {
  std::int32_t n = 0;              // frame length (the FFT length)
  std::int32_t bins = 0;           // n/2 + 1
  std::int32_t rows_per_task = 0;  // frames per group: rows_per_task_f64/_f32(n)
  // One group of frames, rows_per_task × n reals, frame row r at r·n; zeroed at creation.
  AlignedVector<Real> frame_buf;
  // Complex spectra of a group (count × bins or rows_per_task × bins).
  AlignedVector<std::complex<Real>> spectrum_buf;
  // Real spectra (power, magnitude) of a group staged before they go to a strided output.
  AlignedVector<Real> value_buf;
  // Time-domain rows of the inverse transforms (rows_per_task × n or count × n).
  AlignedVector<Real> sample_buf;

  // spectrum_buf resized to rows_per_task × bins (new entries zero); its data.
  std::complex<Real>* spectra() {
    spectrum_buf.resize(static_cast<std::size_t>(rows_per_task) * static_cast<std::size_t>(bins));
    return spectrum_buf.data();
  }
};

// The calling thread's workspace for frame length n, created on first use and kept until the
// thread exits. Not for other threads, except through the tasks of a call the owner makes.
template <class Real>
FrameWorkspace<Real>* frame_workspace(std::int32_t n);
inline FrameWorkspace<double>* frame_workspace_f64(std::int32_t n) {
  return frame_workspace<double>(n);
}
inline FrameWorkspace<float>* frame_workspace_f32(std::int32_t n) {
  return frame_workspace<float>(n);
}

// True when ws->n is even, n/2 is a fast length and the forward plan of n/2 (in the
// workspace's precision) starts with radix 4 or 8: the framed real FFT and the weighted
// gathered row drivers then apply, with the weights fused into the transform's first pass.
bool rfft_fast_path_ok(const FrameWorkspace<double>* ws);
bool rfft_fast_path_ok(const FrameWorkspace<float>* ws);

// Real FFTs of count frames of ws->n samples, frame r at frames[r], times weights when not
// null; the ws->bins bins of frame r go to out + r·out_stride (complex elements). Requires
// ws->n even with a fast half length. Rows go straight to out when out_stride == ws->bins and
// through ws->spectrum_buf otherwise.
template <class Real>
void rfft_frames(FrameWorkspace<Real>* ws, const Real* const* frames, const Real* weights,
                 std::complex<Real>* out, std::int64_t out_stride, std::int32_t count);
inline void rfft_frames_f64(FrameWorkspace<double>* ws, const double* const* frames,
                            const double* weights, std::complex<double>* out,
                            std::int64_t out_stride, std::int32_t count) {
  rfft_frames<double>(ws, frames, weights, out, out_stride, count);
}
inline void rfft_frames_f32(FrameWorkspace<float>* ws, const float* const* frames,
                            const float* weights, std::complex<float>* out, std::int64_t out_stride,
                            std::int32_t count) {
  rfft_frames<float>(ws, frames, weights, out, out_stride, count);
}

// Real FFTs of the first count rows of ws->frame_buf (any frame length); the bins of row r go
// to out + r·out_stride, straight when out_stride == ws->bins, else through ws->spectrum_buf.
template <class Real>
void rfft_rows_to_strided(FrameWorkspace<Real>* ws, std::complex<Real>* out,
                          std::int32_t out_stride, std::int32_t count);
inline void rfft_rows_to_strided_f64(FrameWorkspace<double>* ws, std::complex<double>* out,
                                     std::int32_t out_stride, std::int32_t count) {
  rfft_rows_to_strided<double>(ws, out, out_stride, count);
}
inline void rfft_rows_to_strided_f32(FrameWorkspace<float>* ws, std::complex<float>* out,
                                     std::int32_t out_stride, std::int32_t count) {
  rfft_rows_to_strided<float>(ws, out, out_stride, count);
}

}  // namespace wispen
