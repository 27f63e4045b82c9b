// What the complex and real FFT drivers share: the cached form of a native launch, the
// per-thread launch caches, the launch-key epoch mix, and the launch of a batch that may hold
// more rows than a kernel's 32-bit row count takes (the rows then run in chunks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "gpu_backend.h"
#include "kernel_dialect.h"

namespace wispen {

// One ready native launch: the compiled function and its geometry.
struct FftLaunchEntry {
  kernel_function_t function = nullptr;
  std::int32_t threads = 0;  // threads per block
  std::int32_t shared = 0;   // dynamic shared bytes
  std::int32_t rows = 1;     // rows per block
  devptr_t tw = 0;           // twiddle table address
};

using FftLaunchCache = std::unordered_map<std::uint64_t, FftLaunchEntry>;

// The launch key of `packed` (the call's sizes and flags) under the current shape epoch.
std::uint64_t fft_launch_key(std::uint64_t packed);

// Makes `device` current unless this thread's last selection already was it, so that a cache
// hit launches on the call's device without a lock in the common case.
void select_call_device(int device);

// Launches `entry` over `rows` rows read from `x` and written to `out`, `in_row_bytes` and
// `out_row_bytes` apart. Rows beyond what a 32-bit row count holds run as further launches on
// the same stream, each on its own rows. `name` names the kernel in launch errors.
void launch_fft_rows(const FftLaunchEntry& entry, devptr_t x, devptr_t out, std::uint64_t rows,
                     std::size_t in_row_bytes, std::size_t out_row_bytes, const char* name,
                     stream_t stream);

// Launches a kernel with parameters (x, out, nrows) over `rows` rows, 256 rows per block and
// one row per thread, chunked as above.
void launch_tiny_rows(kernel_function_t fn, devptr_t x, devptr_t out, std::uint64_t rows,
                      std::size_t in_row_bytes, std::size_t out_row_bytes, const char* name,
                      stream_t stream);

}  // namespace wispen
