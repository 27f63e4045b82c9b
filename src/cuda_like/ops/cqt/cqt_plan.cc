#include "cuda_like/ops/cqt/cqt_plan.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>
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

// The fingerprint that makes a bank's tables content-keyed: both parts' word fingerprints and the
// extents folded together. A key reused with other kernel arrays then finds new tables instead
// of the first upload (whose extents may be smaller than the new octave's).
std::uint64_t bank_fingerprint(const CqtOctaveArrays& o) {
  constexpr std::uint64_t kPrime = 0x100000001b3ull;
  const std::size_t n = static_cast<std::size_t>(o.rows) * static_cast<std::size_t>(o.cols);
  std::uint64_t h = kFnvBasis;
  for (const std::uint64_t v :
       {cqt_words_fingerprint(o.re, n), cqt_words_fingerprint(o.im, n),
        static_cast<std::uint64_t>(o.rows), static_cast<std::uint64_t>(o.cols)}) {
    h = (h ^ v) * kPrime;
  }
  return h;
}

// Offset of each table inside an octave's block: every table starts on a 256-byte boundary, as a
// block of its own would.
constexpr std::size_t kTableAlign = 256;
std::size_t aligned(std::size_t bytes) {
  return (bytes + kTableAlign - 1) / kTableAlign * kTableAlign;
}

// The six tables of one octave (re, im as Real; blo, bhi, klo, khi as int32) in one device block:
// their byte offsets in the order of the record's fields, and the block's size.
struct OctaveLayout {
  std::size_t off[6];
  std::size_t bytes;
};

template <typename Real>
OctaveLayout octave_layout(std::size_t rows, std::size_t cols) {
  const std::size_t sizes[6] = {rows * cols * sizeof(Real),
                                rows * cols * sizeof(Real),
                                rows * 4,
                                rows * 4,
                                cols * 4,
                                cols * 4};
  OctaveLayout l{};
  std::size_t at = 0;
  for (int t = 0; t < 6; ++t) {
    l.off[t] = at;
    at += aligned(sizes[t]);
  }
  l.bytes = at;
  return l;
}

// The block of one octave's tables for a bank of fingerprint `print`: found by one 64-bit lookup
// of (`key`, print), or packed (the band limits scanned) and uploaded under key base + "_o<i>_8"
// (or "_4" for float) + "#" + the fingerprint in hex, only on a miss: a hit builds no text.
template <typename Real>
devptr_t octave_block(std::uint64_t key, const CqtOctaveArrays& a, const OctaveLayout& l,
                      std::uint64_t print, const std::string& key_base, std::size_t i) {
  return keyed_device_table(hash_combine(key, print), [&] {
    const std::size_t n = static_cast<std::size_t>(a.rows) * static_cast<std::size_t>(a.cols);
    std::vector<unsigned char> block(l.bytes, 0);
    const auto put = [&](int t, const auto& v) {
      std::memcpy(block.data() + l.off[t], v.data(), v.size() * sizeof(v[0]));
    };
    put(0, std::vector<Real>(a.re, a.re + n));
    put(1, std::vector<Real>(a.im, a.im + n));
    const CqtBandLimits lim = cqt_band_limits(a.re, a.im, a.rows, a.cols);
    put(2, lim.blo);
    put(3, lim.bhi);
    put(4, lim.klo);
    put(5, lim.khi);
    char hex[20];
    std::snprintf(hex, sizeof(hex), "#%016llx", static_cast<unsigned long long>(print));
    const std::string name =
        key_base + "_o" + std::to_string(i) + (sizeof(Real) == 8 ? "_8" : "_4") + hex;
    return named_device_table(name, block.data(), block.size());
  });
}

// The refusal "cqt: octave <i>: <what>"; the text is built only for a refused octave.
void octave_check(bool ok, std::size_t i, const char* what) {
  if (ok) return;
  check_arg<std::invalid_argument>(false, "cqt: octave " + std::to_string(i) + ": " + what);
}

void check_octave(const CqtOctaveArrays& o, std::size_t i) {
  octave_check(o.level >= 0, i, "level must be non-negative");
  octave_check(o.hop >= 1, i, "hop must be at least 1");
  octave_check(o.n_fft >= 1, i, "n_fft must be at least 1");
  octave_check(o.row_lo >= 0, i, "row_lo must be non-negative");
  octave_check(o.rows >= 1 && o.rows <= std::numeric_limits<std::int32_t>::max(), i,
               "the kernel needs 1 to 2147483647 rows");
  octave_check(o.cols == o.n_fft / 2 + 1, i, "kernel columns must be n_fft/2 + 1");
  octave_check(o.re != nullptr && o.im != nullptr, i, "missing kernel data");
}

}  // namespace

std::uint64_t cqt_words_fingerprint(const void* data, std::size_t words) {
  constexpr std::uint64_t kPrime = 0x100000001b3ull;
  const auto* bytes = static_cast<const unsigned char*>(data);
  const auto word = [bytes](std::size_t k) {
    std::uint64_t w;
    std::memcpy(&w, bytes + 8 * k, sizeof(w));
    return w;
  };
  std::uint64_t l[8];
  for (int j = 0; j < 8; ++j) l[j] = kFnvBasis + static_cast<std::uint64_t>(j);
  std::uint64_t l0 = l[0], l1 = l[1], l2 = l[2], l3 = l[3], l4 = l[4], l5 = l[5], l6 = l[6],
                l7 = l[7];
  std::size_t k = 0;
  for (; k + 8 <= words; k += 8) {
    l0 = (l0 ^ word(k)) * kPrime;
    l1 = (l1 ^ word(k + 1)) * kPrime;
    l2 = (l2 ^ word(k + 2)) * kPrime;
    l3 = (l3 ^ word(k + 3)) * kPrime;
    l4 = (l4 ^ word(k + 4)) * kPrime;
    l5 = (l5 ^ word(k + 5)) * kPrime;
    l6 = (l6 ^ word(k + 6)) * kPrime;
    l7 = (l7 ^ word(k + 7)) * kPrime;
  }
  l[0] = l0, l[1] = l1, l[2] = l2, l[3] = l3, l[4] = l4, l[5] = l5, l[6] = l6, l[7] = l7;
  for (std::size_t j = 0; k < words; ++k, ++j) l[j] = (l[j] ^ word(k)) * kPrime;
  std::uint64_t h = kFnvBasis;
  for (const std::uint64_t v : l) h = (h ^ v) * kPrime;
  return (h ^ static_cast<std::uint64_t>(words)) * kPrime;
}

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
  // The element size joins the key: a key base used by both instances keeps two banks.
  const std::uint64_t base =
      hash_combine(fnv1a64(key_base.data(), key_base.size()), sizeof(Real) == 8 ? 8 : 4);
  for (std::size_t i = 0; i < octaves.size(); ++i) {
    const CqtOctaveArrays& a = octaves[i];
    const OctaveLayout l =
        octave_layout<Real>(static_cast<std::size_t>(a.rows), static_cast<std::size_t>(a.cols));
    const std::uint64_t print = bank_fingerprint(a);
    const devptr_t block = octave_block<Real>(hash_combine(base, i), a, l, print, key_base, i);
    CqtOctave o;
    o.level = a.level;
    o.hop = a.hop;
    o.n_fft = a.n_fft;
    o.row_lo = a.row_lo;
    o.rows = static_cast<std::int32_t>(a.rows);
    o.re = block + l.off[0];
    o.im = block + l.off[1];
    o.blo = block + l.off[2];
    o.bhi = block + l.off[3];
    o.klo = block + l.off[4];
    o.khi = block + l.off[5];
    plan.push_back(o);
  }
  return plan;
}

template std::vector<CqtOctave> cqt_plan_tables<double>(const std::vector<CqtOctaveArrays>&,
                                                        const std::string&);
template std::vector<CqtOctave> cqt_plan_tables<float>(const std::vector<CqtOctaveArrays>&,
                                                       const std::string&);

}  // namespace wispen
