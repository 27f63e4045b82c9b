// The framed mel routes, for frames whose fused mel kernel does not fit a block (or whose plan
// needs the four-step FFT): `wispen_frames` cuts the reflect-padded, windowed frames into a
// frame buffer, a batched FFT driver transforms them, a bin kernel reduces every bin to its
// magnitude or power, and `wispen_melred` sums the bands from the row form of the filter bank.
// Odd n_fft: real FFT then `wispen_smode`; even n_fft: half-length complex FFT of the sample
// pairs then `wispen_rsplit`. Everything is enqueued on the caller's stream; the three working
// buffers (frames, spectra, bin values, all in compute precision) come from the device pool.
#pragma once

#include <cstdint>

#include "codegen/kernels/frame_plan.h"
#include "gpu_backend.h"

namespace wispen {

// x: batch rows of `length` samples; out: batch * frames rows of n_mels bands, (batch, frame,
// band); lo, off, w: the row form with weights of Real. mode: 1 magnitude, 2 power per bin.
// plan supplies n_fft, hop, pad, output_kind (3: 10*log10(sum + eps)) and eps. io == 0: x and
// out are half precision. Throws "wispen_frames: batch exceeds grid.y limit" for batch > 65535
// before anything is enqueued.
template <typename Real>
void framed_mel_rfft(devptr_t x, devptr_t out, std::int64_t batch, std::int64_t length,
                     std::int32_t frames, const FramePlan& plan, std::int32_t mode,
                     std::int32_t n_mels, devptr_t window, devptr_t lo, devptr_t off, devptr_t w,
                     std::int32_t device, stream_t stream, int io);

template <typename Real>
void framed_mel_pair_fft(devptr_t x, devptr_t out, std::int64_t batch, std::int64_t length,
                         std::int32_t frames, const FramePlan& plan, std::int32_t mode,
                         std::int32_t n_mels, devptr_t window, devptr_t lo, devptr_t off,
                         devptr_t w, std::int32_t device, stream_t stream, int io);

}  // namespace wispen
