// The half-length real FFT route: a real row of even length n read as h = n/2 complex values
// (even samples as real parts, odd ones as imaginary parts) runs through a complex FFT of h
// points, split into the n/2 + 1 bins; the inverse packs the bins into h complex values whose
// inverse FFT gives the row as pairs. It serves lengths too large for the single-kernel real
// FFTs. Forward has a two-kernel path (the four-step first pass, then `wispen_rfft2`, which
// runs the column FFTs and the split in one kernel) and, when h has no split with an even
// second factor, a fallback through the two four-step passes and `wispen_rsplit`; the inverse
// is `wispen_rpack` then the two inverse four-step passes. Only enqueues on the caller's stream;
// the scratch blocks go back to the pool on every exit.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "codegen/kernels/kernel_contract.h"
#include "gpu_backend.h"

namespace wispen {

// One kernel of the route and its launch for a chunk of rows (grid y = the chunk's rows), with
// the generator call that writes its text, run only when the kernel cache misses. Steps of one
// group run chunk by chunk together; a group ends before the next one starts.
struct HalfLengthStep {
  std::string entry;           // kernel name
  std::string key;             // kernel-cache key (names one text)
  unsigned block = 0;          // threads per block
  std::uint32_t grid_x = 0;    // blocks per row
  std::uint32_t shared = 0;    // dynamic shared bytes
  unsigned row_alignment = 0;  // bytes the rows the kernel reads or writes must be aligned to
  int table_n = 0;             // length of the twiddle table the kernel reads (n or n/2)
  int group = 0;
  std::function<codegen::GeneratedKernel()> generate;
};

// The route's kernels in launch order for length n (even), direction, storage (0: half rows and
// bins, else full precision) on a device whose blocks take max_shared bytes. Throws
// std::invalid_argument "fft: n exceeds the device shared-memory limit" when a four-step pass
// of n/2 points is needed and no split of n/2 fits.
template <typename Real>
std::vector<HalfLengthStep> plan_half_length(int n, bool inverse, int storage, int max_shared);

// Forward: rows real rows of n in x to n/2 + 1 bins per row in out (unscaled); inverse: n/2 + 1
// bins per row in x to real rows of n in out, scaled by 1/n, the imaginary parts of bins 0 and
// n/2 ignored. storage 0: rows and bins in half precision, else in Real. The plan's error comes
// before anything is enqueued.
template <typename Real>
void rfft_half_complex(devptr_t x, devptr_t out, std::int64_t rows, int n, bool inverse, int device,
                       stream_t stream, int storage);

inline void rfft_half_complex_f64(devptr_t x, devptr_t out, std::int64_t rows, int n, bool inverse,
                                  int device, stream_t stream, int storage) {
  rfft_half_complex<double>(x, out, rows, n, inverse, device, stream, storage);
}
inline void rfft_half_complex_f32(devptr_t x, devptr_t out, std::int64_t rows, int n, bool inverse,
                                  int device, stream_t stream, int storage) {
  rfft_half_complex<float>(x, out, rows, n, inverse, device, stream, storage);
}

}  // namespace wispen
