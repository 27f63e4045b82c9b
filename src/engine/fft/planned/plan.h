// Plans of the planned fast-length transform: for a length n whose prime factors are all in
// {2, 3, 5, 7, 11, 13} and one direction, the radix list of the Stockham schedule, the steps
// that run it and every stage's twiddles and roots of unity, laid out for the 256-bit kernels.
// Plans are built once per (n, direction, precision) into a process-wide cache and never change
// afterwards, so any thread may read them without locking.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/base/aligned_vector.h"

namespace wispen {

// The radix list of a fast length n: powers of two first (4s, with a leading 8 for an odd
// exponent of at least 5, or 4, 2 for 2^3), then the odd primes ascending; for odd n and twice
// odd n the list is reordered to start with a pair of equal radices or with the largest prime.
// Prime factors outside {2, 3, 5, 7, 11, 13} are silently left out.
std::vector<int> plan_radices(int n);
// The radix list of the plans of one precision: plan_radices(n), except that in double 8192
// and 131072 move the 8 to the end, and that twice an odd number from 18 on takes the 2 second
// where the odd part is not two radices up to 7 and the list starts with a single odd prime, and
// otherwise puts the 2 first and the odd radices in ascending order (in float only where the odd
// part is two radices up to 7).
template <class Real>
std::vector<int> plan_radices_of(int n);

// The kernels a step of the schedule runs (see kernels.h). The first passes come first, up to
// kFirstOdd (step_slices.cc tells them from the stages by that order).
enum class PlannedKernel : std::uint8_t {
  kFirst2,        // radix-2 first pass
  kFirst4,        // radix-4 first pass
  kFirst8,        // radix-8 first pass
  kFirst16,       // stages 0 and 1 of radix 4 in one pass
  kFirst64,       // stages 0, 1 and 2 of radix 4 in one pass
  kFirst9,        // stages 0 and 1 of radix 3 in one pass
  kFirst25,       // stages 0 and 1 of radix 5 in one pass
  kFirst49,       // stages 0 and 1 of radix 7 in one pass
  kFirstOddTwo,   // stages 0 and 1 of odd radix `radix` and radix 2 in one pass
  kFirstOdd,      // odd-prime first pass of radix `radix`
  kRadix2,        // twiddled radix-2 stage
  kRadix4,        // twiddled radix-4 stage
  kRadix8,        // twiddled radix-8 stage
  kRadix16,       // two radix-4 stages in one pass
  kRadix16Dup,    // the same reading the duplicated twiddles
  kRadix16Tiled,  // the same on tiles of whole cache lines
  kRadix9,        // two radix-3 stages in one pass
  kRadix25,       // two radix-5 stages in one pass
  kRadix49,       // two radix-7 stages in one pass
  kOddPair,       // stages of the distinct odd radices `radix`, `radix2` in one pass
  kOdd,           // twiddled odd-prime stage of radix `radix`
};

// The rows a step reads and writes: the caller's input and output and the two scratch rows.
enum class StepRow : std::uint8_t { kInput, kScratchA, kScratchB, kOutput };

// One step of the planned schedule: a kernel run over the stages stage, stage + 1, ... of the
// plan at span m (the product of the radices before `stage`). The step that writes the output
// applies the scale. When columns_from >= 0 the direct-sum remainder kernel finishes the stage's
// columns columns_from..m-1 after the kernel.
struct PlannedStep {
  PlannedKernel kernel = PlannedKernel::kFirst4;
  StepRow src = StepRow::kInput;
  StepRow dst = StepRow::kOutput;
  std::int32_t radix = 0;   // the stage's radix (an odd prime for kFirstOdd, kOdd, kOddPair)
  std::int32_t radix2 = 0;  // the second stage's radix of kOddPair
  std::int32_t stage = 0;   // the step's first stage
  std::int32_t m = 1;       // span of that stage
  std::int32_t columns_from = -1;
  // A 16- or 64-point first pass that reads its input streams a cache line at a time
  // (whole_lines in kernels.h).
  bool whole_lines = false;
};

// Tables of one fast length and direction. Stage s has radix radices[s] and span m_s, the
// product of the earlier radices; every table angle carries the direction's sign.
template <class Real>
struct FftPlan {
  std::vector<std::int32_t> radices;  // radix of each stage
  // The steps that run the stages, decided once when the plan is built; empty for n = 1.
  std::vector<PlannedStep> steps;
  // Lengths whose whole transform is one call with every step fixed at compile time
  // (small_composite_row_kernel), taken when there is no premultiplier.
  bool compile_time_call = false;
  // The same at 512 bits (simd/kernel_width.h), which serves fewer of those lengths.
  bool compile_time_call_512 = false;
  std::vector<std::int64_t> tw_dup_offsets;  // start of each stage's block in tw_dup (reals)
  // Stages s >= 1: for j = 1..p-1, m pairs (cos, cos) then m pairs (sin, sin) of the twiddles
  // exp(±2πi·j·k/(p·m)), k = 0..m-1.
  AlignedVector<Real> tw_dup;
  std::vector<std::int64_t> tw_cplx_offsets;  // start of each stage's block in tw_cplx (reals)
  // Stages s >= 1 of radix 2, 4 or 8: for j = 1..p-1, the m interleaved twiddles (cos, sin).
  AlignedVector<Real> tw_cplx;
  std::vector<Real> root_cos;              // per stage, cos of the p-th roots of unity
  std::vector<Real> root_sin;              // per stage, sin of the same (direction's sign)
  std::vector<std::int64_t> root_offsets;  // start of each stage's roots
};

// The cached plan of fast length n in one direction (forward when inverse is false). The
// returned plan stays unchanged, and valid while it is held as table_cache.h describes (the
// calling thread's last few lookups of this cache, or a TablePins list).
// Instantiated for double and float.
template <class Real>
const FftPlan<Real>* fft_plan(int n, bool inverse);
inline const FftPlan<double>* fft_plan_f64(int n, bool inverse) {
  return fft_plan<double>(n, inverse);
}
inline const FftPlan<float>* fft_plan_f32(int n, bool inverse) {
  return fft_plan<float>(n, inverse);
}

// Builds a plan without caching it (the caches call this; tests compare against it) for this
// processor, whose level-1 data cache decides which radix-16 stages run on tiles of cache lines
// (common/os/cpu_caches.h); the second form for one whose L1 has l1_ways ways (0: unknown).
// Every choice gives the same bits.
template <class Real>
FftPlan<Real> build_fft_plan(int n, bool inverse);
template <class Real>
FftPlan<Real> build_fft_plan(int n, bool inverse, int l1_ways);

}  // namespace wispen
