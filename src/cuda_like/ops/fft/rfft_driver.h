// The batched real FFT and inverse real FFT on the GPU: forward, B rows of n real values into B
// rows of n/2 + 1 complex values; inverse, back, scaled by 1/n, ignoring the imaginary parts of
// bins 0 and n/2 as numpy does. Only enqueues on the caller's device and stream; a thread-local
// launch cache (separate from the complex driver's) serves repeated calls.
//
// Routes built: the closed-form kernel for n < 4, the shared-memory kernels (one complex
// row of n/2 points for even n, two real rows packed into one complex row for odd n), the
// half-length route (half_length_fft.h) for long even rows, and the Bluestein routes
// (bluestein_fft.h) for lengths with a large prime factor and odd lengths the Rader route
// cannot serve.
#pragma once

#include <cstdint>

#include "cuda_like/ops/fft/fft_c2c_driver.h"
#include "cuda_like/tune.h"
#include "gpu_backend.h"

namespace wispen {

// The native kernel (register or shared memory, n >= 4, served without Bluestein's algorithm or
// the half-length route) for real length n under `hint` on device handle `dev`: the route
// choice of rfft_enqueue, also what tests compile. Throws "rfft: n exceeds the device
// shared-memory limit" when no route fits; an empty kernel (no source) for even lengths whose
// shared-memory kernel hands over to the half-length route.
template <typename Real>
FftKernelPlan plan_rfft(int n, bool inverse, bool half, const ShapeHint& hint, device_handle_t dev);

// B = 0 enqueues nothing; n < 1 throws std::invalid_argument "rfft: n must be at least 1" (or
// "irfft: ..." when inverse); rows beyond a 32-bit row count run in chunks.
template <typename Real>
void rfft_enqueue(devptr_t x, devptr_t out, std::uint64_t B, std::int32_t n, bool inverse,
                  bool half, std::int32_t device, stream_t stream, const ShapeHint* hint);

inline void rfft_enqueue_f64(devptr_t x, devptr_t out, std::uint64_t B, std::int32_t n,
                             bool inverse, bool half, std::int32_t device, stream_t stream,
                             const ShapeHint* hint) {
  rfft_enqueue<double>(x, out, B, n, inverse, half, device, stream, hint);
}
inline void rfft_enqueue_f32(devptr_t x, devptr_t out, std::uint64_t B, std::int32_t n,
                             bool inverse, bool half, std::int32_t device, stream_t stream,
                             const ShapeHint* hint) {
  rfft_enqueue<float>(x, out, B, n, inverse, half, device, stream, hint);
}

}  // namespace wispen
