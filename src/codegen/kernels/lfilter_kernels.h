// The IIR filter kernels. `wispen_lfilter_pack` (one thread) packs the numerator b (m1 values),
// the denominator a (p values, the leading 1 implied) and the companion-matrix powers A^16,
// A^32, ..., A^2048 into the coefficient block cf of lfilter_cf_values(p, m1) values.
// `wispen_lfilter` filters one row per block: tiles of threads·seq samples, each thread runs its
// seq samples from a zero state, a scan over the threads combines the end states with the packed
// powers, and each thread replays its samples from its true state. A block packed here serves
// seq = 16 and at most 256 threads (eight power levels); the drivers refuse other launches.
// The packed powers reach A^2048: a filter with a pole on or outside the unit circle overflows
// them, so only stable filters are served (nothing checks the poles).
#pragma once

#include <cstdint>
#include <string>

#include "codegen/backend.h"
#include "codegen/kernels/kernel_contract.h"
#include "common/modes/precision.h"

namespace wispen::codegen {

// Sample count per thread and the most threads a packed block serves.
inline constexpr int kLfilterSeq = 16;
inline constexpr int kLfilterMaxThreads = 256;

// Values in a packed block: m1 + p + 8·p².
inline std::int64_t lfilter_cf_values(int p, int m1) {
  return static_cast<std::int64_t>(m1) + p + 8 * static_cast<std::int64_t>(p) * p;
}

// The cache keys of the two kernels, as their generators set them.
std::string lfilter_pack_key(int p, int m1, Precision prec);
std::string lfilter_key(int p, int m1, Precision prec, int threads, int seq);

// wispen_lfilter_pack(b, a, cf): one block of one thread. Key "lfilter_pack_<p>_<m1>_<prec>".
GeneratedKernel gen_lfilter_pack_kernel(int p, int m1, Precision prec, const Backend& backend);

// wispen_lfilter(x, y, cf, xh, zy, T, hzi): grid x = rows of the launch, `threads` threads,
// p·threads scalars of dynamic shared memory. Key "lfilter2_<p>_<m1>_<prec>_<threads>_<seq>".
GeneratedKernel gen_lfilter_kernel(int p, int m1, Precision prec, const Backend& backend,
                                   int threads, int seq);

}  // namespace wispen::codegen
