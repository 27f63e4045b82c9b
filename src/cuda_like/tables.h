// Device table caches and the hashes that key them. Kernels read constant tables (windows,
// twiddles, chirps, filter banks, CQT taps, chroma class maps, contrast bands) from device
// memory; each table is uploaded once per process and device and found again by a key made of
// the numbers or the host data it depends on. Three caches: by text key, by 64-bit key with a
// builder that makes the table on a miss, and by text key from a host array (one map per
// instance). Entries are never removed; their blocks stay lent from the device pool for the
// process. Every cache also keys by the device that `ensure_device` made current on the calling
// thread, so a table made on one device is never handed to a kernel on another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "gpu_backend.h"

namespace wispen {

// h XOR (v + 0x9e3779b97f4a7c15 + (h << 6) + (h >> 2)), modulo 2^64.
constexpr std::uint64_t hash_combine(std::uint64_t h, std::uint64_t v) {
  return h ^ (v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

// FNV-1a-64 with this module's offset basis 0x14650fb0739d0383 and prime 0x100000001b3.
inline constexpr std::uint64_t kFnvBasis = 0x14650fb0739d0383ull;
std::uint64_t fnv1a64(const void* data, std::size_t bytes, std::uint64_t h = kFnvBasis);

// The 64 bits of `x` as 16 lower-case hex digits: every bit of a real parameter enters a key.
std::string double_bits_hex(double x);

// Hash of a rows × cols table of 8-byte words: FNV-1a-64 of the first 4 KiB, then, for larger
// tables, every word folded in with hash_combine, then the byte count. Tables that differ
// anywhere hash apart (up to 64-bit collisions).
std::uint64_t table_content_hash(const void* data, std::size_t rows, std::size_t cols);

// Each float as an IEEE 754 binary16 bit pattern, rounded to nearest with ties to even;
// NaN becomes sign | 0x7E00 (payload dropped), overflow becomes infinity.
std::vector<std::uint16_t> to_half_vector(std::span<const float> floats);

// The table stored under `key`, or `bytes` bytes of `data` uploaded to a new block. Throws the
// checked-call error of src/cuda_like/tables line 61 when the copy fails; nothing is stored and
// the block goes back to the pool.
devptr_t named_device_table(const std::string& key, const void* data, std::size_t bytes);

// Makes a table on a miss; returns its device address.
using TableBuilder = std::function<devptr_t()>;

// The table stored under `key`, or the one `builder` makes (stored, then the device is
// synchronised, checked with src/cuda_like/tables line 99). A throwing builder stores nothing;
// an empty one throws std::bad_function_call.
devptr_t keyed_device_table(std::uint64_t key, const TableBuilder& builder);

// The instances of the array table cache, each with its own map.
enum class ArrayTable : int {
  kCqtTapsF64,
  kCqtTapsF32,
  kCqtTuneTapsF64,
  kCqtTuneTapsF32,
  kChromaClass,
  kChromaTapsF64,
  kChromaTapsF32,
  kChromaAdjointClass,
  kChromaAdjointTapsF64,
  kChromaAdjointTapsF32,
  kCqtAdjointTapsF64,
  kCqtAdjointTapsF32,
};
inline constexpr int kArrayTableCount = 12;

// The instance's name, e.g. "cqt_taps_table_f32"; it begins the instance's refusal message.
const char* array_table_name(ArrayTable instance);

// A host array as the binding hands it over: numpy's dtype kind ('f', 'i', ...) and item size,
// the element count and whether the elements lie as one C-ordered run at `data`.
struct HostArray {
  const void* data = nullptr;
  char kind = 0;
  std::size_t itemsize = 0;
  std::size_t count = 0;
  bool c_contiguous = false;
};

// The table of `instance` for `key` and this array's content: taps tables take float64 arrays
// (copied, or rounded to float by the f32 instances), class tables int64 arrays (their low 32
// bits). Another dtype or layout throws std::invalid_argument "<instance>: expected a
// C-contiguous float64 array" (or int64) before anything is allocated or copied. The stored key
// adds the element count and the content hash, so new data under an old key is uploaded anew.
// Upload failures: src/cuda_like/tables line 300.
devptr_t array_device_table(ArrayTable instance, const std::string& key, const HostArray& array);

// The spectral-contrast band table: the n_bands + 1 int32 edges followed by the n_bands 32-bit
// quantile words, found by a 64-bit key over them and uploaded under its content name.
devptr_t contrast_band_table(std::span<const std::int32_t> edges,
                             std::span<const std::uint32_t> quantiles, int n_bands);

}  // namespace wispen
