// The GPU Bluestein routes behind the complex and real FFT drivers, for lengths whose largest
// prime factor is large: each row times a chirp, circularly convolved with the conjugate chirp
// through transforms of a padded length M with factors 2, 3, 5 and 7 only, times the chirp
// again (tables in bluestein_tables.h).
//
// - Multi-kernel: `wispen_bgpre` (chirp, zero padding), a forward length-M FFT, `wispen_bgmul`
//   (filter spectrum), an inverse length-M FFT, `wispen_bgpost` (chirp, scale, storage); serves
//   complex rows (mode 0), real rows to n/2 + 1 bins (mode 1) and bins back to real rows (mode
//   2), full or half storage. Rows run in chunks of at most 65535 (the kernels' grid y).
// - Fused complex: one `wispen_fft` block per row convolving in shared memory.
// - Fused real (float only): one `wispen_rfft` / `wispen_irfft` block per two real rows.
// A fused route whose block would not fit the device's shared memory or 1024 threads hands the
// call to the multi-kernel route. Every route only enqueues on the caller's stream; none keeps a
// launch-cache entry (the tables and compiled kernels are cached for the process).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "codegen/kernels/fft_radix_plan.h"
#include "common/modes/precision.h"
#include "gpu_backend.h"

namespace wispen {

enum class BluesteinRoute { kMultiKernel, kFusedComplex, kFusedReal };

// One call's route and shapes. mode: 0 complex, 1 real forward, 2 inverse real.
struct BluesteinRoutePlan {
  BluesteinRoute route = BluesteinRoute::kMultiKernel;
  int n = 0;
  int M = 0;
  bool inverse = false;
  int mode = 0;
  Precision prec = Precision::kDouble;
  Precision io = Precision::kDouble;  // kHalf: rows stored as half precision
  RadixList radices;                  // fused routes: the stage radices of M
  int tpf = 0;                        // fused routes: threads per row
  int fpb = 1;                        // fused routes: block rows per block
};

// A kernel the plan launches: its cache key, entry name and source factory.
struct BluesteinKernel {
  std::string key;
  std::string name;
  std::function<std::string()> source;
};

// The route of a call: `fused` asks for the instance's fused route of the mode (complex for
// mode 0, real for modes 1 and 2 in float); without it, or when the fused block would pass the
// device's shared memory (device handle `dev`) or 1024 threads, the multi-kernel route.
template <typename Real>
BluesteinRoutePlan plan_bluestein(int n, bool inverse, int mode, bool half, bool fused,
                                  device_handle_t dev);

// The kernels the plan launches, in launch order (multi-kernel: pre, mul, post; the length-M
// transforms between them are the complex driver's).
std::vector<BluesteinKernel> bluestein_kernels(const BluesteinRoutePlan& plan);

// The multi-kernel route. storage 0: rows stored in half precision, anything else full.
// rows = 0 enqueues nothing.
template <typename Real>
void bluestein_fft(devptr_t x, devptr_t out, std::uint64_t rows, int n, bool inverse, int mode,
                   int device, stream_t stream, int storage);

// The fused complex route (full-precision complex rows of n).
template <typename Real>
void bluestein_fused_fft(devptr_t x, devptr_t out, std::uint64_t rows, int n, bool inverse,
                         int device, stream_t stream);

inline void bluestein_fft_f64(devptr_t x, devptr_t out, std::uint64_t rows, int n, bool inverse,
                              int mode, int device, stream_t stream, int storage) {
  bluestein_fft<double>(x, out, rows, n, inverse, mode, device, stream, storage);
}
inline void bluestein_fft_f32(devptr_t x, devptr_t out, std::uint64_t rows, int n, bool inverse,
                              int mode, int device, stream_t stream, int storage) {
  bluestein_fft<float>(x, out, rows, n, inverse, mode, device, stream, storage);
}
inline void bluestein_fused_fft_f64(devptr_t x, devptr_t out, std::uint64_t rows, int n,
                                    bool inverse, int device, stream_t stream) {
  bluestein_fused_fft<double>(x, out, rows, n, inverse, device, stream);
}
inline void bluestein_fused_fft_f32(devptr_t x, devptr_t out, std::uint64_t rows, int n,
                                    bool inverse, int device, stream_t stream) {
  bluestein_fused_fft<float>(x, out, rows, n, inverse, device, stream);
}

// The fused real route (float rows: forward n reals to n/2 + 1 bins, inverse the reverse).
void bluestein_real_fft_f32(devptr_t x, devptr_t out, std::uint64_t rows, int n, bool inverse,
                            int device, stream_t stream);

}  // namespace wispen
