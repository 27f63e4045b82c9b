// The constant-Q plan the GPU drivers run on: one record per octave, in the caller's order, whose
// kernel banks and band limits live in device tables cached by key for the process.
#pragma once

#include <cstdint>

#include "gpu_backend.h"

namespace wispen {

// One octave: which decimation level it frames, its frame hop and length there, the first output
// row its kernel rows fill, and the device tables of its bank. re and im hold rows × (n_fft/2 + 1)
// values row-major; blo/bhi per kernel row the first and last nonzero column (cols and −1 for an
// all-zero row), klo/khi per column the first and last nonzero row (rows and −1 for an untouched
// column).
struct CqtOctave {
  std::int32_t level = 0;
  std::int32_t hop = 0;
  std::int32_t n_fft = 0;
  std::int32_t row_lo = 0;
  std::int32_t rows = 0;
  devptr_t re = 0;
  devptr_t im = 0;
  devptr_t blo = 0;
  devptr_t bhi = 0;
  devptr_t klo = 0;
  devptr_t khi = 0;
};

}  // namespace wispen
