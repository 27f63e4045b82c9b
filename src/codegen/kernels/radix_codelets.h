// Codelets: the straight-line text of one small DFT held in registers. Given r complex values
// (names of `cplx` variables of the generated code) a codelet writes the statements of their
// r-point DFT into a kernel body and returns the names of the r results, in natural order
// (result k is X_k). A codelet never touches memory; every statement declares a fresh `cplx`
// through the body's complex operations.
//
// Forms by radix: a butterfly for 2, closed forms for 3 and 5 in double, a direct DFT for 3 and
// 5 in float and half, a symmetric prime DFT for 7, 11 and 13 (and larger primes in the inverse
// direction), a self-sorting factorisation for composites, and Rader's algorithm in registers
// for forward primes above 13.
//
// Scaling: only the composite codelet normalises an inverse transform (by 1/r); the butterfly,
// the radix-3 and radix-5 forms, the direct DFT and the prime codelet never scale. An inverse
// codelet of a prime radix therefore yields r times the inverse DFT.
#pragma once

#include <vector>

#include "codegen/kernel_body.h"

namespace wispen::codegen {

// The r-point DFT of x (forward kernel exp(-2*pi*i*jk/r), inverse exp(+2*pi*i*jk/r)) in the form
// chosen by r, direction and the body's precision. Throws std::logic_error unless r >= 1 and x
// holds r values.
std::vector<CplxValue> emit_radix_codelet(KernelBody& body, const std::vector<CplxValue>& x, int r,
                                          bool inverse);

// The symmetric DFT of an odd prime r (pairs x_j +- x_(r-j)); never scaled. Throws
// std::logic_error unless r is an odd prime and x holds r values.
std::vector<CplxValue> emit_prime_codelet(KernelBody& body, const std::vector<CplxValue>& x, int r,
                                          bool inverse);

// The self-sorting factorisation of r into its prime factors (sevens, fives, threes, twos, then
// larger primes), each factor a codelet of its own with constant twiddles in between; the inverse
// is divided by r. r = 1 returns its input (scaled by 1 when inverse). Throws std::logic_error
// unless r >= 1 and x holds r values.
std::vector<CplxValue> emit_composite_codelet(KernelBody& body, const std::vector<CplxValue>& x,
                                              int r, bool inverse);

// The forward P-point DFT of x for a prime P above 13 by Rader's algorithm in registers: the
// inputs other than x0 in primitive-root order, cyclically convolved with the Rader kernel
// through two composite (P-1)-point codelets. Throws std::logic_error unless P is a prime above
// 13 and x holds P values.
std::vector<CplxValue> emit_rader_register(KernelBody& body, const std::vector<CplxValue>& x,
                                           int p);

// Whether r is prime (trial division); false for r < 2.
bool is_prime_radix(int r);

}  // namespace wispen::codegen
