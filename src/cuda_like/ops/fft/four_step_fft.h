// The four-step route of the complex FFT: a row of n = N1 * N2 points too long for one block's
// shared memory is transformed in two kernel passes, the first doing the N1 sub-transforms of
// length N2 (with the inter-pass twiddles folded into its transposed store into a scratch
// block), the second the N2 sub-transforms of length N1 from the scratch into the output. The
// scratch holds the rows in the compute precision and never leaves the device. Serves the
// complex driver's long rows and shared-memory fallback, the multi-kernel Bluestein route's
// length-M transforms and the half-length real route's transforms of n/2 points.
#pragma once

#include <cstdint>
#include <string>

#include "codegen/kernels/kernel_contract.h"
#include "gpu_backend.h"

namespace wispen {

// Everything the two passes of one call need, from n, the precision, the storage codes and the
// device's opt-in shared memory per block.
struct FourStepPlan {
  int n = 0;
  int n1 = 0, n2 = 0;          // split: n1 <= sqrt(n), the most balanced one that fits
  int in = 0, out = 0;         // storage codes: 0 half pairs, else the compute code
  bool inverse = false;        // inverse transforms are scaled by 1/n
  int f = 1, e = 1;            // sub-transforms per block: first pass (of N2), second (of N1)
  int threads_a = 0;           // threads per block, first pass
  int threads_b = 0;           // threads per block, second pass
  std::uint32_t shared_a = 0;  // dynamic shared bytes, first pass
  std::uint32_t shared_b = 0;  // dynamic shared bytes, second pass
  std::string key_a, key_b;    // kernel cache keys of the passes
};

// Shared bytes of a group of d complex values of `elem` bytes stored with one spare slot after
// every 16: elem * (d + (d - 1) / 16 + 1).
std::uint64_t four_step_need(std::uint64_t d, int elem);

// The plan of an n-point transform under `shared_limit` bytes of shared memory per block. Any
// non-zero storage code means the compute precision. Throws std::invalid_argument
// "fft: n exceeds the device shared-memory limit" when no split fits (every n below 4, every
// prime).
template <typename Real>
FourStepPlan plan_four_step(int n, bool inverse, int in_storage, int out_storage, int shared_limit);

// The text and launch contract of pass 0 (first) or 1 (second) of `plan`.
template <typename Real>
codegen::GeneratedKernel four_step_pass_kernel(const FourStepPlan& plan, int pass);

// Transforms `rows` contiguous rows of n complex values from x (input storage code) into out
// (output storage code) on `stream` of `device`; x may equal out. Forward unscaled, inverse
// scaled by 1/n. Only enqueues: the passes of at most 65535 rows a launch follow each other on
// the stream chunk by chunk (every first pass before the second ones when a chunk's output
// would land on input rows of later chunks), over one pooled scratch block of rows * n values
// given back when the call returns (the stream orders its reuse). rows = 0 enqueues nothing;
// rows < 0 throws std::invalid_argument, a scratch size past 64 bits std::overflow_error
// "array size overflows".
template <typename Real>
void four_step_fft(devptr_t x, devptr_t out, std::int64_t rows, int n, bool inverse, int device,
                   stream_t stream, int in_storage, int out_storage);

inline void four_step_fft_f64(devptr_t x, devptr_t out, std::int64_t rows, int n, bool inverse,
                              int device, stream_t stream, int in_storage, int out_storage) {
  four_step_fft<double>(x, out, rows, n, inverse, device, stream, in_storage, out_storage);
}
inline void four_step_fft_f32(devptr_t x, devptr_t out, std::int64_t rows, int n, bool inverse,
                              int device, stream_t stream, int in_storage, int out_storage) {
  four_step_fft<float>(x, out, rows, n, inverse, device, stream, in_storage, out_storage);
}

}  // namespace wispen
