// The fused framed route of one CQT octave: a single kernel frames the padded level signal,
// transforms each frame and reduces its spectrum with the octave's bank into the output rows.
#pragma once

#include <cstdint>
#include <string>

#include "codegen/kernels/frame_plan.h"
#include "cuda_like/ops/cqt/cqt_plan.h"
#include "gpu_backend.h"

namespace wispen {

// Why the fused route leaves an octave to the STFT route.
enum class CqtFrameDecline : std::int32_t {
  kNone = 0,
  kLength = 1,        // n_fft not a power of two of at least 2, or a hop below 1
  kFrames = 2,        // fewer octave frames than output frames, or a row past 32-bit offsets
  kFourStep = 3,      // the frame FFT needs the four-step split, which the kernel does not have
  kSharedMemory = 4,  // one frame slot does not fit the device's shared memory
};

// The fused launch of one octave: the kernel's plan (frames per block, elements and threads
// per frame, core, twiddle placement, output kind and storage, eps) and its dynamic shared bytes,
// or why the route declines.
struct CqtFrameLaunchPlan {
  CqtFrameDecline decline = CqtFrameDecline::kNone;
  FramePlan plan;
  std::uint32_t smem = 0;
};

// Plans the fused launch of an octave of frame length n_fft and hop over padded rows of plen
// samples, for `frames` output frames, against `cap` bytes of shared memory per block. out_prec
// 0 stores half values, anything else the compute precision. Instantiated for double and float.
template <typename Real>
CqtFrameLaunchPlan plan_cqt_frame_launch(std::int32_t n_fft, std::int32_t hop, std::int64_t plen,
                                         std::int64_t frames, int kind, double eps, int out_prec,
                                         int cap);

// The kernel cache key of a planned launch on `device`: the kernel's key, "_d" + the device,
// and for dB "_e" + the 16 hex digits of eps.
std::string cqt_frame_key(const FramePlan& plan, std::int32_t device);

// Launches the fused kernel for `octave` over `padded` (batch rows of plen samples) into `out`
// ((batch, n_bins, frames), frames contiguous) and returns true, or declines and returns false
// with nothing enqueued (a length that is not a power of two, fewer octave frames than `frames`,
// a plan that does not fit the device's shared memory). An octave with nothing to write (no
// rows, frames or batch items) returns true without a launch. A batch above 65535 throws
// std::runtime_error "wispen_cqtf: batch exceeds grid.y limit"; a device limit read below the
// planned bytes just before the launch throws std::invalid_argument "cqt: n_fft exceeds the
// device shared-memory limit".
bool cqt_frame_launch_f64(devptr_t padded, devptr_t out, std::int64_t batch, std::int64_t plen,
                          const CqtOctave& octave, std::int64_t frames, std::int32_t n_bins,
                          int kind, double eps, int out_prec, std::int32_t device, stream_t stream);
bool cqt_frame_launch_f32(devptr_t padded, devptr_t out, std::int64_t batch, std::int64_t plen,
                          const CqtOctave& octave, std::int64_t frames, std::int32_t n_bins,
                          int kind, double eps, int out_prec, std::int32_t device, stream_t stream);

}  // namespace wispen
