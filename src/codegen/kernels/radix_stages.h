// Radix stages and stage sequences: the cooperative shared-memory FFT passes of the block-level
// kernels. A stage sequence transforms one n-point complex row that a group of T threads holds
// in a shared array (element i at buf[SHP(i)]), radix after radix, in place and self-sorting
// (Stockham order: inputs read at stride n/r, outputs written in natural order, so no
// bit-reversal pass). Each stage reads all its inputs into registers, waits at a barrier,
// multiplies by the stage twiddles, runs the codelet and writes back, then waits again; every
// barrier stands outside any conditional so all T threads reach it.
//
// A prime radix above 13 becomes a cooperative Rader stage: all threads of the row share the
// B = n/P sub-transforms, whose convolutions run as batched (P-1)-point FFTs over a scratch area
// placed directly after the n row elements (B*(P+1) elements, `rader_scratch_elems`). The Rader
// stage is forward only.
//
// The names the stages rely on come from the enclosing kernel: `tid` (the thread's index in its
// group), `SHP` (and `RSP` for the batched stage), `cplx` and its helpers.
#pragma once

#include <string>
#include <vector>

#include "codegen/kernel_body.h"
#include "codegen/kernels/fft_radix_plan.h"

namespace wispen::codegen {

// All stages of an n-point FFT over `buf`; returns the name of the array holding the result
// (always buf). Throws std::logic_error when the radices do not multiply to n, when an inverse
// sequence holds a prime radix above 13 (the Rader stage would silently compute a forward
// transform), or when a Rader stage is not last or has fewer than n/P threads.
std::string emit_fft_stages_inplace(KernelBody& body, const std::string& buf, int n,
                                    const RadixList& radices, int T, bool inverse);

// One in-place stage of radix r turning sub-transforms of length Ls into r*Ls, n/r butterflies
// shared by T threads. Throws std::logic_error unless r divides n and Ls*r divides n.
void emit_radix_stage(KernelBody& body, const std::string& buf, int n, int r, int Ls, int T,
                      const std::string& comment, bool inverse);

// Every stage of a forward n-point FFT over `rows` interleaved rows (element k of row q at
// RSP(k*rows + q)), T threads.
void emit_batched_radix_stage(KernelBody& body, const std::string& buf, int rows, int n, int T);

// One forward cooperative Rader stage over the n = B*P elements of `buf`, the last stage of its
// sequence (Ls = B). Table-driven when the body has tables covering the span P*Ls and the period
// P-1 (the Rader sub-table), computed otherwise. Throws std::logic_error unless P is a prime
// above 13 dividing n, Ls = n/P and T >= n/P.
void emit_rader_shared(KernelBody& body, const std::string& buf, int n, int P, int Ls, int T);

// values[1 .. r-1] times the stage twiddles w^(k*idx), w = exp(-+2*pi*i/span): r-1 table lookups
// when a registered table covers span, else one computed twiddle and its powers.
void emit_stage_twiddle_mul(KernelBody& body, std::vector<CplxValue>& values,
                            const std::string& idx, int span, int r, bool inverse);

}  // namespace wispen::codegen
