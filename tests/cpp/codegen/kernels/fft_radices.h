// The radix lists the FFT kernel tests hand to the generators, as the planner picks them.
#pragma once

#include "codegen/kernels/fft_radix_plan.h"
#include "codegen/kernels/frame_plan.h"

namespace wispen::test {

// The planner's greedy radices of n (with allow25, 25 among the candidates); the leftover factor
// is not kept.
inline RadixList radices_of(int n, bool allow25) {
  int leftover = 1;
  return factorize_fft_radices(n, allow25, leftover);
}

// The Rader prime of the plan's complex FFT (of n_fft points when two real frames share one
// transform, else of n_fft / 2), 0 when it has none.
inline int first_rader_prime(const FramePlan& plan) {
  int leftover = 1;
  const int len = plan.two_for_one ? plan.n_fft : plan.n_fft / 2;
  for (const int r : factorize_fft_radices(len, false, leftover)) {
    if (r > 13) return r;
  }
  return 0;
}

}  // namespace wispen::test
