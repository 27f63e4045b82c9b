// The register complex FFT kernel `wispen_fft`: each row is transformed by T threads holding
// ept = n / T points each in registers, stage by stage (register_stages.h), reading and writing
// global memory once per point. Two families come from it: the register kernel (half, float or
// double storage, float or double or half arithmetic, forward or inverse, several rows per
// block) and the paired-half kernel, which packs two rows into the `__half2` lanes of one
// complex value so that every operation works on both rows (forward, half storage and
// arithmetic, split exchange).
//
// The launch bounds ask for m resident blocks, which caps the registers per thread: 2 when two
// blocks' split areas fit 96 KiB, more for the long half-storage rows of 1024 to 4096 points, 3
// for the 4096-point paired kernel, none for the window exchange; never more blocks than 1536
// resident threads hold (a larger request is one the assembler drops with a warning).
#pragma once

#include <string>

#include "codegen/backend.h"
#include "codegen/kernels/fft_radix_plan.h"
#include "codegen/kernels/kernel_contract.h"
#include "common/modes/precision.h"

namespace wispen::codegen {

struct RegisterFftShape {
  int n = 0;                                // row length (complex points)
  RadixList radices;                        // the stages, first first; product n
  Precision precision = Precision::kFloat;  // arithmetic
  bool inverse = false;                     // inverse transform, scaled by 1/n
  int rows = 1;                             // row slots per block
  int window = 0;            // window of the window exchange; below 1 or above n means n
  bool io_full = true;       // rows stored in the arithmetic precision; false: half storage
  int ept = 1;               // points per thread, T = n / ept
  bool split = true;         // split exchange (only when the window is n)
  bool pair = false;         // paired-half kernel (only forward, half arithmetic, split)
  bool half_shared = false;  // split area in half precision (half storage, float or double)

  // "cregfft_" or, when the paired kernel is produced, "cpair16_", then every input as it
  // decides the text (the window, exchange, storage and half area as they resolve), so that two
  // shapes share a key exactly when they share a text.
  std::string key() const;
};

// The kernel text and its launch: block rows x T threads; grid ceil(nrows / rows), or
// ceil(nrows / (2 rows)) for the paired kernel (rows_per_block counts rows, 2 per slot there);
// dynamic shared bytes rows x stride x element; parameters (x, out, tw, nrows), tw the double
// table of length n. Refuses (std::logic_error) radices that do not multiply to n, an ept that
// does not divide n or that a radix does not divide, a window that does not divide n or that T
// does not divide, rows < 1, and a paired kernel with a radix that has a prime factor of 7 or
// more (its codelets scale by real constants, which the paired type has no operator for). The
// kernel assumes nrows >= 1.
GeneratedKernel gen_fft_register_kernel(const RegisterFftShape& shape, const Backend& dialect);

}  // namespace wispen::codegen
