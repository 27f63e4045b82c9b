// The batched complex FFT on the GPU: B rows of n interleaved complex values, forward or
// inverse (scaled by 1/n), from one device buffer into another (or in place) on the caller's
// device and stream. The call only enqueues; the first use of a kernel or twiddle table
// compiles or uploads it synchronously. A thread-local launch cache keyed by the call's sizes,
// flags, device and the shape epoch lets a repeated call launch at once.
//
// Routes built: the EPT kernel for n = 64, 121, 169 (double), 256, and the shared-memory kernel
// for everything else that fits the device's shared memory; lengths with a large prime factor
// run the Bluestein routes (bluestein_fft.h), and rows that fit no block take the four-step
// route (four_step_fft.h).
#pragma once

#include <cstdint>

#include "codegen/kernels/kernel_contract.h"
#include "cuda_like/tune.h"
#include "gpu_backend.h"

namespace wispen {

// The kernel a native launch of this shape runs, with the Rader prime of its twiddle table.
struct FftKernelPlan {
  codegen::GeneratedKernel kernel;
  int rader_prime = 0;
  bool four_step = false;  // the row fits no block: the four-step route takes the call
};

// The native route's kernel for n points under the launch configuration `hint` on device
// handle `dev` (from ensure_device): EPT, three passes, paired half, register, or shared memory
// in that order of preference. The route choice of fft_c2c_enqueue, also what tests compile.
// Throws "fft: n exceeds the device shared-memory limit" when no route fits.
template <typename Real>
FftKernelPlan plan_fft_c2c(int n, bool inverse, bool half, bool pair, const ShapeHint& hint,
                           device_handle_t dev);

// B = 0 enqueues nothing; n < 1 throws std::invalid_argument "fft: n must be at least 1"; rows
// beyond a 32-bit row count run in chunks. half: rows stored as half pairs (float arithmetic,
// float instance only); pair allows the paired-half kernels. hint: an explicit launch
// configuration (neither read from nor written to the launch cache), or null to look one up.
template <typename Real>
void fft_c2c_enqueue(devptr_t x, devptr_t out, std::uint64_t B, std::int32_t n, bool inverse,
                     bool half, std::int32_t device, stream_t stream, const ShapeHint* hint,
                     bool pair);

inline void fft_c2c_enqueue_f64(devptr_t x, devptr_t out, std::uint64_t B, std::int32_t n,
                                bool inverse, bool half, std::int32_t device, stream_t stream,
                                const ShapeHint* hint, bool pair) {
  fft_c2c_enqueue<double>(x, out, B, n, inverse, half, device, stream, hint, pair);
}
inline void fft_c2c_enqueue_f32(devptr_t x, devptr_t out, std::uint64_t B, std::int32_t n,
                                bool inverse, bool half, std::int32_t device, stream_t stream,
                                const ShapeHint* hint, bool pair) {
  fft_c2c_enqueue<float>(x, out, B, n, inverse, half, device, stream, hint, pair);
}

}  // namespace wispen
