// The filter-bank table builder. The cache key is the sampled content hash, n_fft, the element
// size, the half flag and the device; every key holds a list of banks, and a bank is found in it
// by comparing its whole content, so two banks whose samples agree (a bank changed in place
// between calls) never share tables. The device names carry the device number and the bank's
// place in the list, so the named-table cache never hands one bank's blocks to another.
#include "cuda_like/ops/mel/filterbank_tables.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "cuda_like/tables.h"

namespace wispen {
namespace {

// Both comparisons are false for NaN, so a NaN weight neither opens nor extends a band's span and
// enters no column entry. Negative weights do count.
bool nonzero(double v) {
  return v < 0.0 || v > 0.0;
}

// The shapes are compared first, so the memory comparison reads equally many values on both sides.
// It works on bits: 0.0 and -0.0 differ, and a NaN matches a NaN of the same bits. An empty bank
// returns before its data pointer is used.
bool same_content(const MelFilterbankTables& t, const FilterBankView& fb) {
  if (t.rows != fb.rows || t.cols != fb.cols) return false;
  const std::size_t n = t.content.size();
  return n == 0 || std::memcmp(t.content.data(), fb.data, n * sizeof(double)) == 0;
}

template <typename T>
devptr_t upload(const std::string& name, const std::vector<T>& v) {
  return named_device_table(name, v.data(), v.size() * sizeof(T));
}

// The weights as the device reads them: T values, or half words of the float values.
template <typename T>
devptr_t upload_weights(const std::string& name, const std::vector<T>& v, bool half) {
  // This has to be a compile-time branch: a span of const float cannot be made from a vector of
  // doubles, so the double instance would not compile with a plain if.
  if constexpr (sizeof(T) == 4) {
    if (half) {
      const std::vector<std::uint16_t> words = to_half_vector(std::span<const float>(v));
      return upload(name, words);
    }
  }
  return upload(name, v);
}

}  // namespace

template <typename T>
HostMelFilterbank<T> build_sparse_filterbank(const double* data, std::int32_t n_mels,
                                             std::int32_t nb) {
  HostMelFilterbank<T> h;
  h.lo.assign(static_cast<std::size_t>(n_mels), 0);
  h.off.assign(static_cast<std::size_t>(n_mels) + 1, 0);
  h.b0.assign(static_cast<std::size_t>(nb), -1);
  h.b1.assign(static_cast<std::size_t>(nb), -1);
  h.w0.assign(static_cast<std::size_t>(nb), T(0));
  h.w1.assign(static_cast<std::size_t>(nb), T(0));
  // One pass per band builds both forms. For a row {0, 0.5, 0, 0.25, 0}, first is 1 and last is 3,
  // so w gains 0.5, 0, 0.25 and lo is 1, while only bins 1 and 3 get a column entry.
  for (std::int32_t i = 0; i < n_mels; ++i) {
    const double* row = data + static_cast<std::size_t>(i) * static_cast<std::size_t>(nb);
    std::int32_t first = nb;
    std::int32_t last = -1;
    for (std::int32_t j = 0; j < nb; ++j) {
      if (nonzero(row[j])) {
        if (first == nb) first = j;
        last = j;
      }
    }
    if (last >= 0) {
      h.lo[static_cast<std::size_t>(i)] = first;
      for (std::int32_t j = first; j <= last; ++j) {
        const T value = static_cast<T>(row[j]);
        h.w.push_back(value);
        // The test uses the float64 weight and not the converted one, so a weight that becomes 0
        // as a float still names its band.
        if (!nonzero(row[j])) continue;
        const auto k = static_cast<std::size_t>(j);
        // Bands arrive in rising order, so b0 keeps the lowest. A bin in bands 1, 2 and 4 ends
        // with b0 = 1 and b1 = 4 and sets the flag; band 2 then survives in the row form alone.
        if (h.b0[k] == -1) {
          h.b0[k] = i;
          h.w0[k] = value;
        } else {
          if (h.b1[k] != -1) h.three_band_bins = true;
          h.b1[k] = i;
          h.w1[k] = value;
        }
      }
    }
    // Written for empty bands too: the offset repeats, which gives the band a length of 0.
    h.off[static_cast<std::size_t>(i) + 1] = static_cast<std::int32_t>(h.w.size());
  }
  return h;
}

template <typename Real>
const MelFilterbankTables& filterbank_tables(const FilterBankView& fb, std::int32_t n_fft,
                                             bool half, std::int32_t device) {
  // A static local of a template, so the double and float instances each have their own map. The
  // map is never deleted, and the unique_ptr keeps a record's address fixed while its list grows,
  // so returned references stay valid.
  static std::map<std::uint64_t, std::vector<std::unique_ptr<MelFilterbankTables>>>* cache =
      nullptr;
  // Taken before the null test and held until return, so two threads cannot both create the map or
  // build the same bank.
  const std::lock_guard<std::recursive_mutex> lock(runtime_mutex());
  if (cache == nullptr) {
    cache = new std::map<std::uint64_t, std::vector<std::unique_ptr<MelFilterbankTables>>>();
  }
  const auto n_mels = static_cast<std::int32_t>(fb.rows);
  const auto nb = static_cast<std::int32_t>(fb.cols);
  const bool half_weights = sizeof(Real) == 4 && half;
  std::uint64_t key = 0x88;
  key = hash_combine(key, table_content_hash(fb.data, static_cast<std::size_t>(fb.rows),
                                             static_cast<std::size_t>(fb.cols)));
  key = hash_combine(key, static_cast<std::uint64_t>(n_fft));
  key = hash_combine(key, sizeof(Real));
  key = hash_combine(key, half ? 1 : 0);
  key = hash_combine(key, static_cast<std::uint64_t>(device));
  auto& banks = (*cache)[key];
  for (const auto& t : banks) {
    if (same_content(*t, fb)) return *t;
  }

  const HostMelFilterbank<Real> host = build_sparse_filterbank<Real>(fb.data, n_mels, nb);
  // The longest text is 83 characters (16 hex digits, three signed 32-bit numbers, a 20-digit list
  // place and the fixed parts), so 96 bytes hold it with its terminator.
  char base[96];
  std::snprintf(base, sizeof base, "fbt_%016llx_%d_%d_%zu_%d_d%d_v%zu",
                static_cast<unsigned long long>(key), n_mels, n_fft, sizeof(Real), half ? 1 : 0,
                device, banks.size());
  const std::string name(base);
  auto t = std::make_unique<MelFilterbankTables>();
  t->lo = upload(name + "_lo", host.lo);
  t->off = upload(name + "_off", host.off);
  t->b0 = upload(name + "_b0", host.b0);
  t->b1 = upload(name + "_b1", host.b1);
  t->w = upload_weights(name + "_w", host.w, half_weights);
  t->w0 = upload_weights(name + "_w0", host.w0, half_weights);
  t->w1 = upload_weights(name + "_w1", host.w1, half_weights);
  t->three_band_bins = host.three_band_bins;
  t->rows = fb.rows;
  t->cols = fb.cols;
  // A copy is needed because the caller may change its array later, and the next lookup compares
  // against what was uploaded.
  t->content.assign(fb.data, fb.data + static_cast<std::size_t>(fb.rows * fb.cols));
  // The record joins the list only after the uploads have returned, so an exception in one of them
  // leaves no half-filled record to be found. Until then banks.size() is still the place used in
  // the names.
  banks.push_back(std::move(t));
  return *banks.back();
}

bool filterbank_matches(const MelFilterbankTables& tables, const FilterBankView& fb) {
  return same_content(tables, fb);
}

template HostMelFilterbank<double> build_sparse_filterbank<double>(const double*, std::int32_t,
                                                                   std::int32_t);
template HostMelFilterbank<float> build_sparse_filterbank<float>(const double*, std::int32_t,
                                                                 std::int32_t);
template const MelFilterbankTables& filterbank_tables<double>(const FilterBankView&, std::int32_t,
                                                              bool, std::int32_t);
template const MelFilterbankTables& filterbank_tables<float>(const FilterBankView&, std::int32_t,
                                                             bool, std::int32_t);

}  // namespace wispen
