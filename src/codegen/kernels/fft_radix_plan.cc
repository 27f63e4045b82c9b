/*
 * Plans how FFT lengths break into radices and what the pieces cost in shared memory. The greedy
 * factorization feeds the search for a Rader prime, that prime sets the scratch count, and the
 * scratch count enters the byte size that the fit test and the four-step split compare with a
 * budget. Counts are formed in 64 bits and saturated before they return to int.
 */
#include "codegen/kernels/fft_radix_plan.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "common/checks.h"

namespace wispen {

namespace {

// Trial division by 2, 3, 4, ... while the square does not exceed c.
bool is_prime_by_trial(int c) {
  if (c < 2) return false;
  // b is 64-bit because b * b can pass INT_MAX for a large c: 46341 squared already does.
  for (std::int64_t b = 2; b * b <= c; ++b) {
    if (c % b == 0) return false;
  }
  return true;
}

// The first entry above 13 of n's standard radix list that is prime, or 0.
int first_rader_radix(int n) {
  if (n < 1) return 0;
  int leftover = 1;
  for (const int c : factorize_fft_radices(n, false, leftover)) {
    // A leftover such as 323 = 17 · 19 is above 13 but composite, so it does not count as a Rader
    // radix.
    if (c > 13 && is_prime_by_trial(c)) return c;
  }
  return 0;
}

}  // namespace

const std::vector<int>& fft_radix_candidates(bool allow25) {
  static const std::vector<int> standard{16, 13, 11, 9, 8, 7, 5, 4, 3, 2};
  static const std::vector<int> extended{25, 16, 13, 11, 9, 8, 7, 5, 4, 3, 2};
  return allow25 ? extended : standard;
}

RadixList pow2_radix_split(int bits) {
  RadixList out;
  if (bits <= 0) return out;
  // Rounds bits / 4 up, then spreads the bits evenly: 10 bits give 3 passes with exponents 4, 3,
  // 3, hence radices 16, 8, 8.
  const int passes = (bits + 3) / 4;
  const int base = bits / passes;
  const int extra = bits % passes;
  out.reserve(static_cast<std::size_t>(passes));
  for (int i = 0; i < passes; ++i) out.push_back(1 << (i < extra ? base + 1 : base));
  return out;
}

RadixList factorize_fft_radices(int n, bool allow25, int& leftover) {
  check_invariant(n >= 1, "FFT length below 1 has no radix list");
  // Powers of two skip the greedy loop, which would split 32 into 16 and 2; the even split gives 8
  // and 4.
  if (n >= 2 && (n & (n - 1)) == 0) {
    leftover = 1;
    return pow2_radix_split(std::countr_zero(static_cast<unsigned>(n)));
  }
  RadixList out;
  int rest = n;
  for (const int c : fft_radix_candidates(allow25)) {
    while (rest % c == 0) {
      out.push_back(c);
      rest /= c;
    }
  }
  leftover = rest;
  if (rest != 1) out.push_back(rest);
  return out;
}

std::vector<int> prime_factorize(int n, int& leftover) {
  check_invariant(n >= 1, "prime factors of a number below 1");
  std::vector<int> out;
  int rest = n;
  for (const int p : {7, 5, 3, 2}) {
    while (rest % p == 0) {
      out.push_back(p);
      rest /= p;
    }
  }
  // Smaller primes are already divided out, so a composite c never divides rest. The last prime
  // stays as leftover once c * c exceeds it: 22 ends with 11 there, while 242 ends with 1.
  for (std::int64_t c = 11; c * c <= rest; c += 2) {
    while (rest % c == 0) {
      out.push_back(static_cast<int>(c));
      rest /= static_cast<int>(c);
    }
  }
  leftover = rest;
  if (rest != 1) out.push_back(rest);
  return out;
}

namespace {

// Counts past the int range saturate at INT_MAX: no budget holds such a transform, and every
// comparison with a budget still comes out right.
int saturate_count(std::int64_t count) {
  return static_cast<int>(std::min<std::int64_t>(count, std::numeric_limits<int>::max()));
}

}  // namespace

int rader_scratch_elems(int n) {
  const int c = first_rader_radix(n);
  // c divides n, so n % c is 0 here; n = 34 with prime 17 needs 34 + 2 = 36 elements.
  return c == 0 ? 0 : saturate_count(std::int64_t{n} + n / c - n % c);
}

int largest_rader_prime(int n) {
  return first_rader_radix(n);
}

int fft_smem_bytes(int n, Precision prec) {
  return saturate_count(std::int64_t{complex_elem_bytes(prec)} *
                        (std::int64_t{n} + rader_scratch_elems(n)));
}

std::pair<int, int> four_step_split(int n, Precision prec, unsigned budget) {
  if (n <= 3) return {0, 0};
  if (budget >= static_cast<unsigned>(fft_smem_bytes(n, prec))) return {0, 0};
  // Starting at the square root keeps m <= d and finds the most even split first: 3000 gives (50,
  // 60) when both fit.
  for (int m = static_cast<int>(std::sqrt(static_cast<double>(n))); m > 1; --m) {
    const int d = n / m;
    if (n % m == 0 && static_cast<unsigned>(fft_smem_bytes(m, prec)) <= budget &&
        static_cast<unsigned>(fft_smem_bytes(d, prec)) <= budget) {
      return {m, d};
    }
  }
  return {0, 0};
}

bool fft_fits_smem::operator()(int n) const {
  return budget >= static_cast<unsigned>(fft_smem_bytes(n, prec));
}

bool find_split_with_small_radices(int n, int lo, int hi, int& e, std::vector<int>& sequence) {
  for (int cand = std::min(n, hi); cand >= lo; --cand) {
    if (cand <= 0 || n % cand != 0) continue;
    std::vector<int> seq{cand};
    int rest = n / cand;
    const int g = std::min(cand, 16);
    bool ok = true;
    while (rest > 1) {
      // Takes the largest factor that divides both cand and rest. For n = 96 and hi = 16, cand 16
      // fails on the remaining 3, and cand 12 gives 12, 4, 2.
      int f = g;
      while (f >= 2 && (cand % f != 0 || rest % f != 0)) --f;
      if (f < 2) {
        ok = false;
        break;
      }
      seq.push_back(f);
      rest /= f;
    }
    if (ok) {
      e = cand;
      sequence = std::move(seq);
      return true;
    }
  }
  return false;
}

int exchange_row_stride(int n, int e, bool keep_compact) {
  int s = n + n / e - n % e + 32;
  // For n = 256 and e = 16 the padded stride is 304, which this raises to 512 unless the caller
  // wants it compact.
  if (!keep_compact && s < 2 * n) s = 2 * n;
  return s + s % 2;
}

int exchange_or_padded_stride(int n, int len, int e, bool split) {
  return split ? n + n / e - n % e + 32 : len + len / 16 + 1;
}

std::vector<int> radix_prefix_products(const RadixList& radices) {
  std::vector<int> out(radices.size());
  int stride = 1;
  for (std::size_t i = 0; i < radices.size(); ++i) {
    out[i] = stride;
    stride *= radices[i];
  }
  return out;
}

}  // namespace wispen
