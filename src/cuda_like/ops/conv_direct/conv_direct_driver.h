// Direct (time-domain) convolution of rows on the GPU: output value i of row r is sample
// start + i of the full linear convolution of row r of a (n values) with row r of b (m values),
// or with b's only row; samples outside the support are 0, so any window is defined. One launch
// per run of at most 65535 rows, the row addresses advanced to the run's first row. Only
// enqueues on the caller's device and stream.
//
// Refused before any device work (std::invalid_argument): negative counts or lengths, and
// rows_b other than 1 and rows ("conv_direct: kernel rows must be 1 or match the signal rows"),
// which would read kernel rows past b.
#pragma once

#include <cstdint>

#include "gpu_backend.h"

namespace wispen {

// The launch of one convolution call: the kernel and the values of its parameters.
struct ConvDirectLaunch {
  kernel_function_t function = nullptr;
  devptr_t a = 0, b = 0, y = 0;
  std::int64_t n = 0, m = 0, outlen = 0, start = 0;
  bool shared_b = false;  // one kernel row for every signal row
  std::size_t es = 0;     // bytes of one stored value
  stream_t stream = nullptr;
};

// Launches `launch.function` over `rows` rows in runs of at most 65535 rows.
void conv_direct_launch(std::int64_t rows, const ConvDirectLaunch& launch);

// half (float instance only): a, b and y hold 2-byte values.
template <typename Real>
void conv_direct_core(devptr_t a, devptr_t b, devptr_t y, std::int64_t rows, std::int64_t rows_b,
                      std::int64_t n, std::int64_t m, std::int64_t start, std::int64_t outlen,
                      bool half, std::int32_t device, stream_t stream);

}  // namespace wispen
