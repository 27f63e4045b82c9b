// Scoped flush-to-zero / denormals-are-zero for the resampler: libsoxr's filters decay into
// denormal numbers on silence, which are very slow on x86. The caller's floating-point control
// state is restored when the scope ends, so no Python thread is left computing with FTZ/DAZ.
#pragma once

#include <xmmintrin.h>

namespace wispen::audio {

class ScopedFlushToZero {
 public:
  ScopedFlushToZero() : saved_(_mm_getcsr()) {
    _mm_setcsr(saved_ | kFlushToZero | kDenormalsAreZero);
  }
  ~ScopedFlushToZero() { _mm_setcsr(saved_); }
  ScopedFlushToZero(const ScopedFlushToZero&) = delete;
  ScopedFlushToZero& operator=(const ScopedFlushToZero&) = delete;

 private:
  static constexpr unsigned kFlushToZero = 0x8000;       // MXCSR bit 15
  static constexpr unsigned kDenormalsAreZero = 0x0040;  // MXCSR bit 6
  unsigned saved_;
};

}  // namespace wispen::audio
