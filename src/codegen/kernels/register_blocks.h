// The three building blocks of the register FFT kernels: the twiddle rotation of one stage, the
// index variables and register declarations of the next stage's groups, and the exchange of
// values between the threads of a row through a real-valued shared array.
//
// A register FFT keeps the ept = n / T points of a row that belong to one of its T threads in
// `cplx` registers. Stage s (radix r_s, stride w_s = r_0 ... r_{s-1}) holds v_s = n / (r_s T)
// register groups per thread, one per sub-DFT; after the codelet of a group its registers are
// rotated by the stage's twiddles, and the exchange regroups the values so that every thread
// holds whole groups of the next stage. Group g of thread tid is sub-DFT number tid + g T in
// every stage, so that a kernel loading group g of the first stage from the row points
// tid + g T + s (n / r_0) finds, after the last stage, output l of group g at frequency
// tid + g T + l w_{S-1}.
//
// The exchange writes real parts, then imaginary parts, through the array "v" of T rows of
// ept + 1 scalars (row tid at the kernel's int "wb"; the last value of each row is padding), which
// halves the shared memory a complex exchange would take. The emitters only write lines; the
// kernel declares "tid", "v", "wb" and every group's first-stage index.
#pragma once

#include <string>
#include <vector>

#include "codegen/kernel_body.h"
#include "codegen/kernels/fft_radix_plan.h"

namespace wispen::codegen {

// The registers of one sub-DFT, point 0 first.
using RegisterGroup = std::vector<CplxValue>;

// Multiplies register i (i = 1 .. radix-1) of each of the first group_count groups by
// exp(-2 pi i idx_g i / period), idx_g the value of the group's index text; the products replace
// the registers. Twiddles come from a registered table dividing the period (one read per
// register), else from one sincos per group and a complex recurrence, or, with half_twiddles,
// from a single-precision sincos and a float recurrence converted to the body's scalar type.
void emit_register_rotation(KernelBody& body, std::vector<RegisterGroup>& groups,
                            const std::vector<std::string>& index_texts, int period, int radix,
                            int group_count, bool half_twiddles);

// Declares, for each of the group_count groups of the next stage, its base ("q" variable) and
// offset ("j" variable, or "0" after the digit reversal of the last split exchange) and its
// next_radix registers ("u"). split: the next exchange is emit_register_exchange; last: the next
// stage is the last one; span = w_s r_s, rest = n / (span r_{s+1}); radices and strides are the
// radix list and its prefix products. bases, offsets and next_registers are resized and filled.
void emit_digit_reversal_index(KernelBody& body, bool split, bool last, int threads, int span,
                               int rest, int next_radix, int group_count, int stage_count,
                               const RadixList& radices, const std::vector<int>& strides,
                               std::vector<std::string>& bases, std::vector<std::string>& offsets,
                               std::vector<RegisterGroup>& next_registers);

// The split exchange from the current groups (group_count groups of radix registers, stage
// stride `stride`) into next_registers (next_group_count groups of next_radix registers, with
// the bases and offsets of emit_digit_reversal_index): real parts, barrier, reads, barrier, then
// the imaginary parts the same way; the final barrier is left out when `last` is set.
void emit_register_exchange(KernelBody& body, const std::vector<RegisterGroup>& groups,
                            const std::vector<RegisterGroup>& next_registers,
                            const std::vector<std::string>& bases,
                            const std::vector<std::string>& offsets, int radix, int stride,
                            int group_count, int next_group_count, int next_radix, int rest,
                            int threads, int ept, bool last);

}  // namespace wispen::codegen
