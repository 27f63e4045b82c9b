// The shape of the register real FFT kernels (rfft_register_kernel.h, irfft_register_kernel.h):
// a register complex FFT of n points (split exchange) on a sequence built from real rows, either
// two real rows as the real and imaginary parts of one complex row (two-row mode, real length
// N = n, odd) or one real row of 2n samples read as n complex points (one-row mode, N = 2n).
#pragma once

#include <string>

#include "codegen/backend.h"
#include "codegen/kernels/fft_radix_plan.h"
#include "common/modes/precision.h"

namespace wispen::codegen {

struct RealRegisterFftShape {
  int n = 0;          // complex length: N in two-row mode, N / 2 in one-row mode
  RadixList radices;  // the stages of the complex FFT; product n
  Precision precision = Precision::kFloat;  // arithmetic: float or double
  int rows = 1;                             // row slots per block
  bool io_full = true;    // rows stored in the arithmetic precision; false: half storage
  int ept = 1;            // complex points per thread, T = n / ept
  bool two_rows = false;  // two-row mode (odd real lengths); false: one-row mode

  // Real length N.
  int real_length() const { return two_rows ? n : 2 * n; }
  // Bins of a half spectrum: N / 2 + 1.
  int bins() const { return two_rows ? n / 2 + 1 : n + 1; }
  // "crfftregs_" (forward) or "cirfftregs_" (inverse), then every field.
  std::string key(bool inverse) const;
};

// Refuses (std::logic_error naming op) what the kernels cannot compute: a half arithmetic, no
// row slots, and two-row mode with an even n, where bin n / 2 of each row would be read with its
// imaginary part, which a real inverse transform ignores.
void check_real_register_fft_shape(const RealRegisterFftShape& shape, const char* op);

}  // namespace wispen::codegen

namespace wispen::codegen {

// The source's first lines: the includes, the complex prelude of the arithmetic and `iot`, the
// stored bin type (`cplx`, or the half pair with half storage).
std::string real_register_fft_prelude(const RealRegisterFftShape& shape, const Backend& dialect);

}  // namespace wispen::codegen
