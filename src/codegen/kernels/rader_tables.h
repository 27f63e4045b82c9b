// What both Rader forms of a prime radix P above 13 share: the number theory (modular powers,
// the primitive root), the host computation of the Rader kernel spectrum K, and the registration
// of the device twiddle table (and its Rader sub-table) with a double-precision kernel body.
#pragma once

#include <string>
#include <vector>

#include "codegen/kernel_body.h"
#include "codegen/kernels/fft_radix_plan.h"
#include "common/modes/precision.h"

namespace wispen {

// a^e mod m by square-and-multiply with 64-bit products (exact for every 32-bit modulus);
// a is reduced mod m first; 1 when e <= 0. m must be positive.
int mod_pow(int a, int e, int m);

// The smallest generator of the multiplicative group mod the prime p; 2 when p <= 2.
int primitive_root(int p);

// The real and imaginary parts of K, the unscaled forward (P-1)-point DFT of
// b_m = exp(-2*pi*i * (g^-m mod P) / P), summed in double.
struct RaderSpectrum {
  std::vector<double> re;
  std::vector<double> im;
};
RaderSpectrum rader_tables(int p, int g);

// Double bodies only: registers the table `name` of period n, then, for the first prime radix
// above 13, the Rader sub-table of period P-1 under "(" + name + " + " + n + ")", which points
// past the n entries of the first block. Other precisions compute twiddles in the kernel and
// register nothing.
void register_fft_twiddle_tables(codegen::KernelBody& body, Precision prec, int n,
                                 const std::string& name, const RadixList& radices);

}  // namespace wispen
