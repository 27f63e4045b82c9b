// The constant-Q analysis banks as the kernels read them: per octave the decimation level it
// analyses, its framing (hop, n_fft) at that level, the first output bin it fills and its
// kernel rows (n_rows rows of n_fft / 2 + 1 complex weights, with the first and last non-zero
// column of each row), plus the half-band taps of the two-times decimator. The arrays belong to
// the registered plan; these views only point into them.
#pragma once

#include <cstdint>
#include <span>

namespace wispen {

// One forward octave; row r of the kernel is re/im[r·(n_fft/2 + 1) + k], columns lo[r]..hi[r].
template <class Real>
struct CqtOctaveBank {
  std::int32_t level = 0;
  std::int32_t hop = 1;
  std::int32_t n_fft = 1;
  std::int32_t bin0 = 0;
  std::int32_t n_rows = 0;
  const Real* re = nullptr;
  const Real* im = nullptr;
  const std::int32_t* lo = nullptr;
  const std::int32_t* hi = nullptr;
};

// The cascade of one call: n_levels >= 1 levels, the octaves in plan order, and at least 64
// taps h (the decimator reads h[32] and the odd taps h[1] .. h[63]).
template <class Real>
struct CqtCascade {
  std::int32_t n_levels = 1;
  std::span<const CqtOctaveBank<Real>> octaves;
  const Real* taps = nullptr;
};

// Lengths of the level signals: len[0] = length, len[k] = (len[k-1] + 1) / 2.
std::span<const std::int64_t> level_lengths(std::int64_t length, std::int32_t n_levels,
                                            std::int64_t* storage);

}  // namespace wispen
