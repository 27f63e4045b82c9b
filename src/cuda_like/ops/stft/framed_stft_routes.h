// The framed STFT routes, for frames whose FFT does not fit one thread block: `wispen_frames`
// cuts the reflect-padded, windowed frames into a frame buffer, a batched FFT driver transforms
// every frame row, and an epilogue kernel stores the bins in the output kind. The real-FFT route
// (`wispen_smode` after the real FFT driver) serves odd n_fft; the pair route (`wispen_rsplit`
// after a half-length complex FFT of the frame's sample pairs) needs an even n_fft. Both only
// enqueue on the caller's stream, with no host synchronisation; their working buffers come from
// the device pool for the call.
#pragma once

#include <cstdint>
#include <string>

#include "codegen/kernels/frame_plan.h"
#include "gpu_backend.h"

namespace wispen {

// Threads per block of the three framed kernels.
inline constexpr int kFramedTpf = 256;
// Rows per launch of the epilogue kernels (the grid.y limit).
inline constexpr std::uint64_t kFramedChunkRows = 65535;

// The kernel keys' common part: n_fft, hop, pad and the precision code (2 double, 1 float),
// then the normalised io (0 half storage, else the precision code).
std::string framed_key_common(const FramePlan& plan, int prec_code, int io);

// y: batch rows of sig_len samples; out: batch * n_frames rows of n_fft/2 + 1 bins in the plan's
// output kind; win: n_fft window values of Real. io == 0: y and out are half precision.
// Throws "wispen_frames: batch exceeds grid.y limit" for batch > 65535 before anything is
// enqueued.
template <typename Real>
void framed_rfft_launch(devptr_t y, devptr_t out, std::int64_t batch, std::int64_t sig_len,
                        int n_frames, const FramePlan& plan, devptr_t win, int device,
                        stream_t stream, int io);
template <typename Real>
void framed_pair_fft_launch(devptr_t y, devptr_t out, std::int64_t batch, std::int64_t sig_len,
                            int n_frames, const FramePlan& plan, devptr_t win, int device,
                            stream_t stream, int io);

inline void framed_rfft_launch_f64(devptr_t y, devptr_t out, std::int64_t batch,
                                   std::int64_t sig_len, int n_frames, const FramePlan& plan,
                                   devptr_t win, int device, stream_t stream, int io) {
  framed_rfft_launch<double>(y, out, batch, sig_len, n_frames, plan, win, device, stream, io);
}
inline void framed_rfft_launch_f32(devptr_t y, devptr_t out, std::int64_t batch,
                                   std::int64_t sig_len, int n_frames, const FramePlan& plan,
                                   devptr_t win, int device, stream_t stream, int io) {
  framed_rfft_launch<float>(y, out, batch, sig_len, n_frames, plan, win, device, stream, io);
}
inline void framed_pair_fft_launch_f64(devptr_t y, devptr_t out, std::int64_t batch,
                                       std::int64_t sig_len, int n_frames, const FramePlan& plan,
                                       devptr_t win, int device, stream_t stream, int io) {
  framed_pair_fft_launch<double>(y, out, batch, sig_len, n_frames, plan, win, device, stream, io);
}
inline void framed_pair_fft_launch_f32(devptr_t y, devptr_t out, std::int64_t batch,
                                       std::int64_t sig_len, int n_frames, const FramePlan& plan,
                                       devptr_t win, int device, stream_t stream, int io) {
  framed_pair_fft_launch<float>(y, out, batch, sig_len, n_frames, plan, win, device, stream, io);
}

}  // namespace wispen
