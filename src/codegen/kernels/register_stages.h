// The stage loop of the register FFT kernels (complex, real and inverse real): the first stage's
// loads and codelets, then for every stage the twiddle rotation, the next stage's indices, the
// exchange between the threads of a row, and the next codelets (register_blocks.h).
//
// Two exchanges: the split exchange regroups the registers through a real array so that, after
// the last stage, output l of group g of thread tid is frequency tid + g T + l w_{S-1} (natural
// order); the window exchange writes every value in place, decimation in frequency, through a
// complex array "v" (optionally in C windows of W values), and leaves the outputs in digit-reversed
// order, which the complex kernel's output pass sorts. Every thread of a block runs every barrier.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "codegen/kernel_body.h"
#include "codegen/kernels/fft_radix_plan.h"
#include "codegen/kernels/register_blocks.h"

namespace wispen::codegen {

// The numbers of one register FFT of n points by T threads of ept points each.
struct RegisterFftStages {
  int n = 0;
  RadixList radices;         // r_0 .. r_{S-1}, product n
  int threads = 0;           // T = n / ept
  int ept = 0;               // points per thread; every radix divides it
  std::vector<int> strides;  // w_s = r_0 ... r_{s-1}

  // The stages of a shape; std::logic_error naming `op` unless the radices multiply to n, ept
  // divides n and every radix divides ept.
  static RegisterFftStages make(int n, const RadixList& radices, int ept, const char* op);
  int stage_count() const { return static_cast<int>(radices.size()); }
  // Groups per thread of stage s: ept / r_s.
  int groups(int s) const { return ept / radices[s]; }
  // w_{S-1}: the distance of a last-stage group's outputs.
  int last_stride() const { return strides.back(); }
};

// The registers of a stage and their groups' base and offset texts.
struct RegisterState {
  std::vector<RegisterGroup> groups;
  std::vector<std::string> bases;
  std::vector<std::string> offsets;
};

// Point s of first-stage group g: given the group's index variable (tid + g T) and s, writes the
// lines that form the value of row point j + s (n / r_0) and returns it.
using RegisterPointLoad = std::function<CplxValue(const std::string& j, int s)>;

// The first stage: for each group g the line "int j = tid + gT;", its r_0 points, and the forward
// codelet of radix r_0 over them.
RegisterState emit_first_register_stage(KernelBody& body, const RegisterFftStages& st,
                                        const RegisterPointLoad& point);

// Every stage after the first stage's codelets, up to and including the rotation of the last
// stage (skipped where n / (w_s r_s) = 1): split exchange when `split`, else the window exchange
// in windows of `window` values (a divisor of n that T divides).
void emit_register_stages(KernelBody& body, const RegisterFftStages& st, bool split,
                          bool half_twiddles, int window, RegisterState& state);

}  // namespace wispen::codegen
