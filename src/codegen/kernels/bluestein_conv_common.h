// What the single-kernel Bluestein transforms share. Each transform row is worked by TPF threads
// on a private slice of the block's shared memory holding the whole zero-padded convolution of
// length M: chirp load, forward length-M stage sequence, filter multiply, inverse stage sequence,
// then the generator's own chirp-and-scale store. The complex, real forward and inverse real
// generators differ only in their loads, their stores and their heads.
#pragma once

#include <functional>
#include <string>

#include "codegen/backend.h"
#include "codegen/kernel_body.h"
#include "codegen/kernels/fft_radix_plan.h"
#include "codegen/kernels/kernel_contract.h"
#include "common/modes/precision.h"

namespace wispen::codegen {

struct BluesteinShape {
  int n = 0;          // transform length
  int M = 0;          // convolution length, at least 2n - 1
  RadixList radices;  // stage radices of M
  Precision prec = Precision::kFloat;
  int tpf = 1;        // threads per transform row
  int R = 1;          // block rows per thread block
  bool pair = false;  // real kernels: two real rows per block row

  // Shared elements of one block row: the padded length-M buffer, the Rader scratch (none for
  // lengths with factors up to 7) and one spare element.
  int stride() const;
  // The padding shift: one spare element per 2^shift (8 for double, 16 for float).
  int shift() const { return prec == Precision::kDouble ? 3 : 4; }
};

// The shape from the generators' arguments. Throws std::logic_error on one no kernel can serve:
// n < 1, M < 2n - 1, radices that do not multiply to M, half arithmetic, no threads or rows,
// or a block of more than 1024 threads (TPF * R), which could never launch.
BluesteinShape bluestein_shape(int n, int M, const RadixList& radices, Precision prec, int tpf,
                               int R, bool pair);

// The product of the prime entries of the radix list: what the inverse stage sequence leaves
// unscaled, so the kernels' `scale` argument is (direction scale) / this.
long long bluestein_prime_product(const RadixList& radices);

// "int tid = ...;" and "I64 batch = ...;", the row indices.
void emit_bluestein_prologue(KernelBody& b, const BluesteinShape& s);

// The loop over the padded buffer (entries n <= i < M become zero; `load` writes the lines that
// set zz inside "if (i < n)"), the forward stages, the filter multiply and the inverse stages,
// with a barrier between every two of them.
void emit_bluestein_convolution(KernelBody& b, const BluesteinShape& s,
                                const std::function<void(const std::string& i)>& load);

// The contract: block TPF * R, R block rows (2R rows in pair mode), elem * S * R shared bytes;
// parameters x, out, tw, bch, filt, scale, nrows.
LaunchContract bluestein_contract(const BluesteinShape& s, const std::string& entry);

}  // namespace wispen::codegen
