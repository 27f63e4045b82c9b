// The FFT routes of the inverse STFT, for frame FFTs the fused kernel cannot hold (too large
// for shared memory, or a length that needs Bluestein's algorithm). The inverse is split into
// separate kernels around the library FFT drivers, which bring their own routes:
//   odd n_fft:  wispen_zgather (bins into contiguous rows) -> inverse real FFT of n_fft
//   even n_fft: wispen_zpack (half spectrum folded into n_fft/2 complex values) -> inverse
//               complex FFT of n_fft/2, whose results are the frames' sample pairs
// then wispen_wscale (every frame times the window, in place) and istft_normalize in its
// raw-frame form (frames summed in order, divided by the window-square envelope). Every frame
// is stored whole, so the result is reproducible bit for bit whatever the deterministic flag.
// All work is enqueued in order on one stream; the per-call blocks go back to the pool of that
// stream.
#pragma once

#include <cstdint>

#include "codegen/kernels/frame_plan.h"
#include "gpu_backend.h"

namespace wispen {

// Threads per block of every kernel of the routes.
inline constexpr int kIstftRouteBlock = 256;

// z, y, batch, frames and the strides as the core takes them; plan: the core's plan (prec,
// n_fft, hop, storage, window_mode); win: the window table of n_fft compute-type samples;
// in_prec: 0 for half storage. batch above 65535 throws "wispen_wscale: batch exceeds grid.y
// limit" before anything is enqueued.
template <typename Real>
void istft_fft_odd(devptr_t z, devptr_t y, std::int64_t batch, std::int32_t frames, std::int64_t sb,
                   std::int64_t sk, std::int64_t st, const FramePlan& plan, bool center,
                   std::int64_t length, devptr_t win, std::int32_t device, stream_t stream,
                   int in_prec);
template <typename Real>
void istft_fft_even(devptr_t z, devptr_t y, std::int64_t batch, std::int32_t frames,
                    std::int64_t sb, std::int64_t sk, std::int64_t st, const FramePlan& plan,
                    bool center, std::int64_t length, devptr_t win, std::int32_t device,
                    stream_t stream, int in_prec);

// One gather or pack launch over every row: the function, the spectrum and its strides, the
// destination rows (and, for the pack, the twiddle table), the row length the threads cover
// and the block size.
struct SpectrumRowLaunch {
  kernel_function_t fn = nullptr;
  devptr_t z = 0;
  devptr_t dst = 0;
  devptr_t tw = 0;  // pack only
  std::int32_t frames = 0;
  std::int64_t sb = 0, sk = 0, st = 0;
  std::int32_t row_length = 0;
  std::uint32_t block = 256;
  stream_t stream = nullptr;
};

// Launches over rows 0 .. rows-1 in chunks of at most 65535 (grid y), each chunk's first row
// passed as row0; no row count is refused.
void launch_zgather_rows(std::int64_t rows, const SpectrumRowLaunch& launch);
void launch_zpack_rows(std::int64_t rows, const SpectrumRowLaunch& launch);

}  // namespace wispen
