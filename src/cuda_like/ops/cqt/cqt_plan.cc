#include "cuda_like/ops/cqt/cqt_plan.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/checks.h"
#include "cuda_like/tables.h"

namespace wispen {
namespace {

// Entry (k, j) counts as nonzero when either part compares unequal to zero; a NaN compares
// unequal to nothing, so a NaN-only entry counts as zero.
bool nonzero(double re, double im) {
  return re < 0 || re > 0 || im < 0 || im > 0;
}

// The fingerprint that makes a bank's tables content-keyed: FNV-1a over the 64-bit words of
// both parts in four interleaved lanes (word k feeds lane k mod 4; the plan is fingerprinted on
// every call, and independent lanes do not wait on one multiply chain), the lanes and the
// extents folded last. A key reused with other kernel arrays then finds new tables instead of
// the first upload (whose extents may be smaller than the new octave's).
std::uint64_t bank_fingerprint(const CqtOctaveArrays& o) {
  constexpr std::uint64_t kPrime = 0x100000001b3ull;
  const std::size_t n = static_cast<std::size_t>(o.rows) * static_cast<std::size_t>(o.cols);
  std::uint64_t lane[4] = {kFnvBasis, kFnvBasis + 1, kFnvBasis + 2, kFnvBasis + 3};
  for (const double* part : {o.re, o.im}) {
    for (std::size_t k = 0; k < n; ++k) {
      std::uint64_t w;
      std::memcpy(&w, part + k, sizeof(w));
      lane[k & 3] = (lane[k & 3] ^ w) * kPrime;
    }
  }
  std::uint64_t h = kFnvBasis;
  for (const std::uint64_t v :
       {lane[0], lane[1], lane[2], lane[3], static_cast<std::uint64_t>(o.rows),
        static_cast<std::uint64_t>(o.cols)}) {
    h = (h ^ v) * kPrime;
  }
  return h;
}

// key + part + tag, appended in place.
std::string table_name(const std::string& key, const char* part, const std::string& tag) {
  std::string name = key;
  name.append(part);
  name.append(tag);
  return name;
}

// The table named `name` for a bank of fingerprint `print`: found by one 64-bit lookup, or made
// by `make` (a host vector, built only on a miss) and uploaded under name + "#" + the
// fingerprint in hex.
template <typename T, typename Make>
devptr_t bank_table(const std::string& name, std::uint64_t print, const Make& make) {
  const std::uint64_t key = hash_combine(fnv1a64(name.data(), name.size()), print);
  return keyed_device_table(key, [&] {
    const std::vector<T> v = make();
    char hex[20];
    std::snprintf(hex, sizeof(hex), "#%016llx", static_cast<unsigned long long>(print));
    // A zero-length table still names a block, so every field of the record is an address.
    const T none{};
    return named_device_table(table_name(name, "", hex), v.empty() ? &none : v.data(),
                              (v.empty() ? 1 : v.size()) * sizeof(T));
  });
}

void check_octave(const CqtOctaveArrays& o, std::size_t i) {
  const std::string at = "cqt: octave " + std::to_string(i) + ": ";
  check_arg<std::invalid_argument>(o.level >= 0, at + "level must be non-negative");
  check_arg<std::invalid_argument>(o.hop >= 1, at + "hop must be at least 1");
  check_arg<std::invalid_argument>(o.n_fft >= 1, at + "n_fft must be at least 1");
  check_arg<std::invalid_argument>(o.row_lo >= 0, at + "row_lo must be non-negative");
  check_arg<std::invalid_argument>(
      o.rows >= 1 && o.rows <= std::numeric_limits<std::int32_t>::max(),
      at + "the kernel needs 1 to 2147483647 rows");
  check_arg<std::invalid_argument>(o.cols == o.n_fft / 2 + 1,
                                   at + "kernel columns must be n_fft/2 + 1");
  check_arg<std::invalid_argument>(o.re != nullptr && o.im != nullptr, at + "missing kernel data");
}

}  // namespace

void cqt_check_octaves(const std::vector<CqtOctaveArrays>& octaves) {
  for (std::size_t i = 0; i < octaves.size(); ++i) check_octave(octaves[i], i);
}

CqtBandLimits cqt_band_limits(const double* re, const double* im, std::int64_t rows,
                              std::int64_t cols) {
  CqtBandLimits b;
  const auto r32 = static_cast<std::int32_t>(rows), c32 = static_cast<std::int32_t>(cols);
  b.blo.assign(static_cast<std::size_t>(rows), c32);
  b.bhi.assign(static_cast<std::size_t>(rows), -1);
  b.klo.assign(static_cast<std::size_t>(cols), r32);
  b.khi.assign(static_cast<std::size_t>(cols), -1);
  for (std::int32_t k = 0; k < r32; ++k) {
    const std::size_t base = static_cast<std::size_t>(k) * static_cast<std::size_t>(cols);
    for (std::int32_t j = 0; j < c32; ++j) {
      if (nonzero(re[base + j], im[base + j])) {
        b.blo[k] = j;
        break;
      }
    }
    for (std::int32_t j = c32 - 1; j >= 0; --j) {
      if (nonzero(re[base + j], im[base + j])) {
        b.bhi[k] = j;
        break;
      }
    }
    for (std::int32_t j = 0; j < c32; ++j) {
      if (!nonzero(re[base + j], im[base + j])) continue;
      if (k < b.klo[j]) b.klo[j] = k;
      if (k > b.khi[j]) b.khi[j] = k;
    }
  }
  return b;
}

template <typename Real>
std::vector<CqtOctave> cqt_plan_tables(const std::vector<CqtOctaveArrays>& octaves,
                                       const std::string& key_base) {
  // Every octave is checked before the first upload: a refused plan leaves no tables behind.
  cqt_check_octaves(octaves);
  std::vector<CqtOctave> plan;
  plan.reserve(octaves.size());
  for (std::size_t i = 0; i < octaves.size(); ++i) {
    const CqtOctaveArrays& a = octaves[i];
    const std::string key = table_name(key_base, "_o", std::to_string(i));
    const std::uint64_t print = bank_fingerprint(a);
    const std::size_t n = static_cast<std::size_t>(a.rows) * static_cast<std::size_t>(a.cols);
    CqtOctave o;
    o.level = a.level;
    o.hop = a.hop;
    o.n_fft = a.n_fft;
    o.row_lo = a.row_lo;
    o.rows = static_cast<std::int32_t>(a.rows);
    // The element size joins the bank names: a key base used by both instances keeps two banks.
    const char* re_part = sizeof(Real) == 8 ? "_re_8" : "_re_4";
    const char* im_part = sizeof(Real) == 8 ? "_im_8" : "_im_4";
    o.re = bank_table<Real>(table_name(key, re_part, ""), print,
                            [&] { return std::vector<Real>(a.re, a.re + n); });
    o.im = bank_table<Real>(table_name(key, im_part, ""), print,
                            [&] { return std::vector<Real>(a.im, a.im + n); });
    // The limits are scanned once, at the first of their four tables that is missing.
    std::optional<CqtBandLimits> lim;
    const auto limits = [&]() -> const CqtBandLimits& {
      if (!lim) lim = cqt_band_limits(a.re, a.im, a.rows, a.cols);
      return *lim;
    };
    o.blo =
        bank_table<std::int32_t>(table_name(key, "_blo", ""), print, [&] { return limits().blo; });
    o.bhi =
        bank_table<std::int32_t>(table_name(key, "_bhi", ""), print, [&] { return limits().bhi; });
    o.klo =
        bank_table<std::int32_t>(table_name(key, "_klo", ""), print, [&] { return limits().klo; });
    o.khi =
        bank_table<std::int32_t>(table_name(key, "_khi", ""), print, [&] { return limits().khi; });
    plan.push_back(o);
  }
  return plan;
}

template std::vector<CqtOctave> cqt_plan_tables<double>(const std::vector<CqtOctaveArrays>&,
                                                        const std::string&);
template std::vector<CqtOctave> cqt_plan_tables<float>(const std::vector<CqtOctaveArrays>&,
                                                       const std::string&);

}  // namespace wispen
