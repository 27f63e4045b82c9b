/*
 * Computes FFT roots of unity and Rader tables on the host and hands out their device addresses. A
 * request first forms a 64-bit key; if the keyed cache has no table for it, a builder computes the
 * entries and uploads them under a formatted name. Requests thus pass two levels, the key and then
 * the name. Double requests get real tables, while float ones upload a single zero entry. The
 * block layouts built here are a contract with the kernels that index them, so order and lengths
 * must change on both sides together.
 */
#include "cuda_like/ops/twiddle_tables.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "codegen/kernels/fft_radix_plan.h"
#include "codegen/kernels/rader_tables.h"
#include "common/checks.h"
#include "cuda_like/tables.h"

namespace wispen {

namespace {

constexpr double kMinusTwoPi = -6.283185307179586;

// Appends exp(-2 pi i j/period) for j below count. A count of 0 adds nothing, which also makes a
// period of 0 harmless when there is no Rader stage. For period 8, j = 1 gives about (0.7071,
// -0.7071).
void append_roots(std::vector<std::complex<double>>& v, int count, int period) {
  const double r = 1.0 / period;
  for (int j = 0; j < count; ++j) {
    const double theta = j * kMinusTwoPi * r;
    v.emplace_back(std::cos(theta), std::sin(theta));
  }
}

// The entry count keeps apart tables of one length with different Rader primes: n = 8 has 8
// entries without a prime and 8 + 3 * 4 = 20 with p = 5.
std::string table_name(char kind, int n, std::size_t entries, std::size_t component) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "tw%c_%d_%zu_%zu", kind, n, entries, component);
  return buf;
}

std::uint64_t sext(int v) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
}

// The block named by kind, n, the entry count and the component size.
template <typename Real>
devptr_t upload_twiddles(const std::vector<std::complex<Real>>& v, int n, char kind) {
  return named_device_table(table_name(kind, n, v.size(), sizeof(Real)), v.data(),
                            2 * sizeof(Real) * v.size());
}

devptr_t float_placeholder(int n, char kind) {
  const std::vector<std::complex<float>> zero(1);
  return upload_twiddles(zero, n, kind);
}

}  // namespace

std::vector<std::complex<double>> fft_twiddles_host(int n, int p) {
  check_invariant(p == 0 || p >= 2, "Rader prime of a twiddle table below 2");
  const int m = p == 0 ? 0 : p - 1;
  std::vector<std::complex<double>> v;
  v.reserve(static_cast<std::size_t>(std::max(n, 0)) +
            3 * static_cast<std::size_t>(std::max(m, 0)));
  append_roots(v, n, n);
  append_roots(v, m, m);
  if (p == 0) return v;
  const int g = primitive_root(p);
  const RaderSpectrum k = rader_tables(p, g);
  for (int j = 0; j < m; ++j) v.emplace_back(k.re[j], k.im[j]);
  // The powers of g run through 1 to p - 1, so slot 0 is never filled or read. For p = 5 and g = 2
  // the powers 1, 2, 4, 3 give logarithms 0, 1, 3, 2 for the values 1 to 4.
  std::vector<int> dlog(static_cast<std::size_t>(p), 0);
  for (int j = 0; j < m; ++j) dlog[mod_pow(g, j, p)] = j;
  // By Fermat's theorem g^(p-2) is the inverse of g mod p; for p = 2 the exponent would be 0 and
  // the inverse is 1. With p = 5 and g = 2 it is 8 mod 5 = 3.
  const int ginv = p - 2 < 1 ? 1 : mod_pow(g, p - 2, p);
  for (int j = 0; j < m; ++j) {
    v.emplace_back(static_cast<double>(dlog[j + 1]), static_cast<double>(mod_pow(ginv, j, p)));
  }
  return v;
}

// For n = 8 this gives 2 roots of period 4, then 4 roots of period 8, 6 entries in all.
std::vector<std::complex<double>> half_spectrum_twiddles(int n) {
  const int h = n / 2;
  const int q = h / 2;
  std::vector<std::complex<double>> v;
  v.reserve(static_cast<std::size_t>(std::max(h + q, 0)));
  append_roots(v, q, h);
  append_roots(v, h, n);
  return v;
}

devptr_t upload_twiddles_f64(const std::vector<std::complex<double>>& v, int n, char kind) {
  return upload_twiddles(v, n, kind);
}

devptr_t upload_twiddles_f32(const std::vector<std::complex<float>>& v, int n, char kind) {
  return upload_twiddles(v, n, kind);
}

std::uint64_t fft_twiddle_table_key(int n, int p, int component_bytes) {
  std::uint64_t key = hash_combine(0x23, sext(n));
  key = hash_combine(key, sext(component_bytes));
  key = hash_combine(key, 0x66);
  return hash_combine(key, sext(p));
}

// Needs no prime in the key, because the builder derives it from n alone.
std::uint64_t split_twiddle_table_key(int n, int component_bytes) {
  std::uint64_t key = hash_combine(0x21, sext(n));
  key = hash_combine(key, sext(component_bytes));
  return hash_combine(key, 0x73);
}

devptr_t fft_twiddle_table_build_f64::operator()() const {
  return upload_twiddles_f64(fft_twiddles_host(n, p), n, 'f');
}

// Picks one of three layouts. A power of two such as 8 takes the half-spectrum table; an odd n
// such as 15 takes 30 roots with the prime of 15; another even n such as 12 takes 12 roots with
// the prime of 6. The name carries n itself in each case, even where 2n roots are stored.
devptr_t split_twiddle_table_build_f64::operator()() const {
  const auto u = static_cast<unsigned>(n);
  if ((u & (u - 1)) == 0) return upload_twiddles_f64(half_spectrum_twiddles(n), n, 's');
  if (n % 2 != 0)
    return upload_twiddles_f64(fft_twiddles_host(2 * n, largest_rader_prime(n)), n, 's');
  return upload_twiddles_f64(fft_twiddles_host(n, largest_rader_prime(n / 2)), n, 's');
}

devptr_t fft_twiddle_table_f64(int n, int p) {
  return keyed_device_table(fft_twiddle_table_key(n, p, 8), fft_twiddle_table_build_f64{n, p});
}

// p is part of the key but not of the placeholder's name, so different primes at one n lead to the
// same one-entry block.
devptr_t fft_twiddle_table_f32(int n, int p) {
  return keyed_device_table(fft_twiddle_table_key(n, p, 4),
                            [&n] { return float_placeholder(n, 'f'); });
}

devptr_t split_twiddle_table_f64(int n) {
  return keyed_device_table(split_twiddle_table_key(n, 8), split_twiddle_table_build_f64{n});
}

devptr_t split_twiddle_table_f32(int n) {
  return keyed_device_table(split_twiddle_table_key(n, 4),
                            [&n] { return float_placeholder(n, 's'); });
}

}  // namespace wispen
