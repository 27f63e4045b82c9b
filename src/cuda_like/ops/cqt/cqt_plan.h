// The constant-Q plan the GPU drivers run on: one record per octave, in the caller's order, whose
// kernel banks and band limits live in device tables cached by key for the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "gpu_backend.h"

namespace wispen {

// One octave: which decimation level it frames, its frame hop and length there, the first output
// row its kernel rows fill, and the device tables of its bank. re and im hold rows × (n_fft/2 + 1)
// values row-major; blo/bhi per kernel row the first and last nonzero column (cols and −1 for an
// all-zero row), klo/khi per column the first and last nonzero row (rows and −1 for an untouched
// column).
struct CqtOctave {
  std::int32_t level = 0;
  std::int32_t hop = 0;
  std::int32_t n_fft = 0;
  std::int32_t row_lo = 0;
  std::int32_t rows = 0;
  devptr_t re = 0;
  devptr_t im = 0;
  devptr_t blo = 0;
  devptr_t bhi = 0;
  devptr_t klo = 0;
  devptr_t khi = 0;
};

// Host view of one octave item after conversion: level, hop, n_fft, row_lo; re/im rows × cols
// float64 row-major.
struct CqtOctaveArrays {
  std::int32_t level = 0;
  std::int32_t hop = 0;
  std::int32_t n_fft = 0;
  std::int32_t row_lo = 0;
  std::int64_t rows = 0;
  std::int64_t cols = 0;
  const double* re = nullptr;
  const double* im = nullptr;
};

// The device plan of `octaves`: per octave the bank (as double, or rounded to float for the
// float instance) and its band limits, uploaded once per content as one block (each table on a
// 256-byte boundary) under a key made from `key_base`, the octave's index and the element size,
// with the bank's fingerprint (the same key with other arrays uploads them anew; the block is
// named key base + "_o<i>_8" or "_4" + "#" + the fingerprint in hex). A hit costs the
// fingerprint and one 64-bit lookup per octave, and builds no text; the limits are scanned only
// on a miss. A NaN entry counts as zero for the limits. Shape faults (those of
// cqt_check_octaves) throw std::invalid_argument before anything is uploaded.
template <typename Real>
std::vector<CqtOctave> cqt_plan_tables(const std::vector<CqtOctaveArrays>& octaves,
                                       const std::string& key_base);

// The shape checks cqt_plan_tables makes first, in list order (std::invalid_argument
// "cqt: octave <i>: ..."): level >= 0, hop >= 1, n_fft >= 1, row_lo >= 0, 1 to 2^31 - 1 rows,
// cols = n_fft/2 + 1; also what the bindings run before any upload.
void cqt_check_octaves(const std::vector<CqtOctaveArrays>& octaves);

// The content fingerprint of `words` 64-bit words at `data` (any alignment): FNV-1a over the
// words in eight lanes (word k feeds lane k mod 8, so the multiplies do not wait on one chain),
// the lanes and the count folded last. Every word enters: contents that differ anywhere print
// apart (up to 64-bit collisions). The device tables of the constant-Q family key by it.
std::uint64_t cqt_words_fingerprint(const void* data, std::size_t words);

// The band limits of one rows × cols bank (NaN counts as zero): blo/bhi per row (cols and −1 for
// an all-zero row), klo/khi per column (rows and −1 for an untouched column). Pure; also what
// tests check.
struct CqtBandLimits {
  std::vector<std::int32_t> blo, bhi, klo, khi;
};
CqtBandLimits cqt_band_limits(const double* re, const double* im, std::int64_t rows,
                              std::int64_t cols);

}  // namespace wispen
