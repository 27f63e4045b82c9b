// Table caches. All lookups and uploads hold the runtime mutex (recursive: builders select
// devices and upload through named_device_table under it); the device pool's mutex is only ever
// taken inside it. The device of a key is the thread's ensure_device ordinal, read without a
// driver call, so a hit costs one lock and one hash lookup.
#include "cuda_like/tables.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/checks.h"
#include "cuda_like/error_sources.h"
#include "cuda_like/ops/window_tables.h"

namespace wispen {
namespace {

constexpr std::size_t kHashedPrefixBytes = 4096;

// The maps are kept per device ordinal, and the text-keyed ones are searched by the caller's
// text as it is (transparent lookup), so a hit allocates nothing.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>()(text);
  }
};
template <typename Value>
using TextMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;
template <typename Value>
using PerDevice = std::unordered_map<int, Value>;

// One array table under a caller's key: the content it was made from and its address.
struct ArrayEntry {
  std::size_t count;
  std::uint64_t content_hash;
  devptr_t p;
};

PerDevice<TextMap<devptr_t>>& named_tables() {
  static PerDevice<TextMap<devptr_t>> map;
  return map;
}

PerDevice<std::unordered_map<std::uint64_t, devptr_t>>& keyed_tables() {
  static PerDevice<std::unordered_map<std::uint64_t, devptr_t>> map;
  return map;
}

PerDevice<TextMap<std::vector<ArrayEntry>>>& array_tables(ArrayTable instance) {
  static PerDevice<TextMap<std::vector<ArrayEntry>>> maps[kArrayTableCount];
  return maps[static_cast<int>(instance)];
}

struct ArrayTableInfo {
  const char* name;
  bool is_class;  // int64 class numbers to 32 bits, else float64 taps
  bool to_float;  // taps rounded to float
};

constexpr ArrayTableInfo kArrayTables[kArrayTableCount] = {
    {"cqt_taps_table_f64", false, false},
    {"cqt_taps_table_f32", false, true},
    {"cqt_tune_taps_table_f64", false, false},
    {"cqt_tune_taps_table_f32", false, true},
    {"chroma_class_table", true, false},
    {"chroma_taps_table_f64", false, false},
    {"chroma_taps_table_f32", false, true},
    {"chroma_adjoint_class_table", true, false},
    {"chroma_adjoint_taps_table_f64", false, false},
    {"chroma_adjoint_taps_table_f32", false, true},
    {"cqt_adjoint_taps_table_f64", false, false},
    {"cqt_adjoint_taps_table_f32", false, true},
};

// Uploads the converted elements of one array table; the block goes back to the pool on failure.
template <typename T>
devptr_t upload_vector(const std::vector<T>& vec) {
  DeviceBuffer b{device_acquire(vec.size() * sizeof(T), nullptr), nullptr};
  const devptr_t p = b.p;
  WISPEN_CHECK_GPU(kTablesSource, 300, memcpyHtoD(p, vec.data(), vec.size() * sizeof(vec[0])));
  return b.release();
}

template <typename To, typename From>
std::vector<To> convert_elements(const HostArray& array) {
  std::vector<To> vec(array.count);
  const auto* from = static_cast<const From*>(array.data);
  for (std::size_t i = 0; i < array.count; ++i) vec[i] = static_cast<To>(from[i]);
  return vec;
}

}  // namespace

std::uint64_t fnv1a64(const void* data, std::size_t bytes, std::uint64_t h) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < bytes; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

std::string double_bits_hex(double x) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx",
                static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(x)));
  return text;
}

std::uint64_t table_content_hash(const void* data, std::size_t rows, std::size_t cols) {
  const std::size_t n = rows * cols;
  const std::size_t bytes = 8 * n;
  std::uint64_t h = fnv1a64(data, bytes < kHashedPrefixBytes ? bytes : kHashedPrefixBytes);
  if (bytes > kHashedPrefixBytes) {
    // Every word, not a sample of them: tables that differ in any word must not share a
    // device table.
    const auto* bytes_in = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < n; ++i) {
      std::uint64_t word;
      std::memcpy(&word, bytes_in + 8 * i, 8);
      h = hash_combine(h, word);
    }
  }
  return hash_combine(h, bytes);
}

std::vector<std::uint16_t> to_half_vector(std::span<const float> floats) {
  std::vector<std::uint16_t> out(floats.size());
  for (std::size_t i = 0; i < floats.size(); ++i) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(floats[i]);
    const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
    const std::uint32_t e = (bits >> 23) & 0xFFu;
    const std::uint32_t m = bits & 0x7FFFFFu;
    std::uint32_t h;
    if (e == 255) {
      h = m != 0 ? 0x7E00u : 0x7C00u;
    } else if (e >= 143) {
      h = 0x7C00u;
    } else if (e >= 113) {
      // Normal: rebias the exponent, keep 10 mantissa bits, round on the 13 dropped ones; a
      // carry ripples into the exponent (and up to infinity).
      h = ((e - 112) << 10) | (m >> 13);
      const std::uint32_t rest = m & 0x1FFFu;
      if (rest > 0x1000u || (rest == 0x1000u && (h & 1u))) ++h;
    } else if (e >= 102) {
      // Subnormal: the mantissa with its implicit one, shifted into units of 2^-24.
      const std::uint32_t full = m | 0x800000u;
      const std::uint32_t shift = 126 - e;
      h = full >> shift;
      const std::uint32_t rest = full & ((1u << shift) - 1);
      const std::uint32_t half = 1u << (shift - 1);
      if (rest > half || (rest == half && (h & 1u))) ++h;
    } else {
      h = 0;
    }
    out[i] = static_cast<std::uint16_t>(sign | h);
  }
  return out;
}

devptr_t named_device_table(const std::string& key, const void* data, std::size_t bytes) {
  std::lock_guard<std::recursive_mutex> lock(runtime_mutex());
  TextMap<devptr_t>& map = named_tables()[current_device_ordinal()];
  if (auto it = map.find(std::string_view(key)); it != map.end()) return it->second;
  DeviceBuffer b{device_acquire(bytes, nullptr), nullptr};
  const devptr_t p = b.p;
  WISPEN_CHECK_GPU(kTablesSource, 61, memcpyHtoD(p, data, bytes));
  map.emplace(key, p);
  return b.release();
}

devptr_t keyed_device_table(std::uint64_t key, const TableBuilder& builder) {
  std::lock_guard<std::recursive_mutex> lock(runtime_mutex());
  std::unordered_map<std::uint64_t, devptr_t>& map = keyed_tables()[current_device_ordinal()];
  if (auto it = map.find(key); it != map.end()) return it->second;
  const devptr_t p = builder();
  map.emplace(key, p);
  WISPEN_CHECK_GPU(kTablesSource, 99, deviceSynchronize());
  return p;
}

const char* array_table_name(ArrayTable instance) {
  return kArrayTables[static_cast<int>(instance)].name;
}

devptr_t array_device_table(ArrayTable instance, const std::string& key, const HostArray& array) {
  const ArrayTableInfo& info = kArrayTables[static_cast<int>(instance)];
  const char kind = info.is_class ? 'i' : 'f';
  if (array.kind != kind || array.itemsize != 8 || !array.c_contiguous ||
      (array.data == nullptr && array.count != 0)) {
    throw std::invalid_argument(std::string(info.name) + ": expected a C-contiguous " +
                                (info.is_class ? "int64" : "float64") + " array");
  }
  const std::uint64_t content_hash = table_content_hash(array.data, 1, array.count);

  std::lock_guard<std::recursive_mutex> lock(runtime_mutex());
  TextMap<std::vector<ArrayEntry>>& map = array_tables(instance)[current_device_ordinal()];
  auto it = map.find(std::string_view(key));
  if (it != map.end()) {
    for (const ArrayEntry& e : it->second) {
      if (e.count == array.count && e.content_hash == content_hash) return e.p;
    }
  }
  devptr_t p;
  if (info.is_class) {
    p = upload_vector(convert_elements<std::uint32_t, std::uint64_t>(array));
  } else if (info.to_float) {
    p = upload_vector(convert_elements<float, double>(array));
  } else {
    p = upload_vector(convert_elements<double, double>(array));
  }
  if (it == map.end()) it = map.emplace(key, std::vector<ArrayEntry>{}).first;
  try {
    it->second.push_back(ArrayEntry{array.count, content_hash, p});
  } catch (...) {
    device_release(p, nullptr);
    throw;
  }
  return p;
}

devptr_t contrast_band_table(std::span<const std::int32_t> edges,
                             std::span<const std::uint32_t> quantiles, int n_bands) {
  const auto bands = static_cast<std::size_t>(n_bands < 0 ? 0 : n_bands);
  check_invariant(edges.size() >= bands + 1 && quantiles.size() >= bands,
                  "contrast band table shorter than its band count");
  std::uint64_t key = 99;
  for (std::size_t i = 0; i <= bands; ++i) {
    key = hash_combine(key, static_cast<std::uint32_t>(edges[i]));
  }
  for (std::size_t i = 0; i < bands; ++i) key = hash_combine(key, quantiles[i]);
  return keyed_device_table(key, [&] {
    std::vector<std::uint32_t> words(2 * bands + 1);
    for (std::size_t i = 0; i <= bands; ++i) words[i] = static_cast<std::uint32_t>(edges[i]);
    for (std::size_t i = 0; i < bands; ++i) words[bands + 1 + i] = quantiles[i];
    return upload_window_elements(words.data(), words.size(), sizeof(words[0]));
  });
}

}  // namespace wispen
