// The shape of a lane FFT kernel: a batched complex FFT of rows of N = E^2 points (two passes of
// length E, one row per E threads) or N = E^3 points (three passes, one row per E^2 threads).
// Both generators (lane_fft_ept2_kernel.h, lane_fft_ept3_kernel.h) take this value.
#pragma once

#include <string>
#include <string_view>

#include "codegen/backend.h"
#include "codegen/kernel_body.h"
#include "common/modes/precision.h"

namespace wispen::codegen {

struct LaneFftShape {
  int n = 0;                                // row length N
  int e = 0;                                // the pass length E
  Precision precision = Precision::kFloat;  // arithmetic: float or double
  bool inverse = false;                     // inverse transform, scaled by 1/N
  int rows_per_block = 1;                   // rows one block transforms
  bool io_full = true;  // rows stored in the arithmetic precision; false: half pairs

  // The compiled kernel's cache key: "ceptfft_" (two passes) or "cept3_" (three passes), then
  // every field, so that two shapes share a key only when they are equal.
  std::string key() const;
};

// What both lane generators share. Refuses, with std::logic_error naming `op`, a shape whose n
// is not e^passes, a half arithmetic, or no rows per block.
void check_lane_fft_shape(const LaneFftShape& shape, int passes, const char* op);
// The source up to the body: includes, complex prelude, `iot`, INVSC (inverse), the head of
// `wispen_fft` bounded to `threads`, and the shared array "shbuf" of `cplx`.
std::string lane_fft_preamble(const LaneFftShape& shape, const Backend& dialect, int threads);
// The store of output value y to dest, conjugated and scaled by INVSC when inverse.
std::string lane_fft_store(const LaneFftShape& shape, const Backend& dialect, std::string_view dest,
                           const CplxValue& y);

}  // namespace wispen::codegen
