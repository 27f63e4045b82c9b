/*
 * Builds the chirp and filter spectrum of a Bluestein length on the host and hands them to the
 * device table cache. One double-precision chirp feeds both tables: rounded to the instance's
 * precision it is the chirp itself, while its conjugate, mirrored into a row of M entries and
 * transformed by the CPU engine, becomes the spectrum. The builders run inside the callbacks given
 * to the keyed cache, and the current device's ordinal goes into each table name, so the device
 * must be selected before the tables are requested.
 */
#include "cuda_like/ops/fft/bluestein_tables.h"

#include <cmath>
#include <cstdint>
#include <string>

#include "common/checks.h"
#include "cuda_like/tables.h"
#include "engine/fft/batch.h"

namespace wispen {
namespace {

// exp(i s pi (k^2 mod 2n) / n) in double: the square is reduced in 64 bits, so the phase stays
// exact for every 32-bit n, and the factor s pi / n is formed once.
std::vector<std::complex<double>> chirp_f64(int n, bool inverse) {
  const double factor = (inverse ? 1.0 : -1.0) * 3.141592653589793 / static_cast<double>(n);
  // Adding 2n to k^2 adds a full turn to the phase, so the remainder gives the same point. For n =
  // 5 and k = 4, 16 mod 10 = 6, and 6 pi / 5 equals 16 pi / 5 less one turn. With k below 2^31 the
  // square cannot overflow 64 bits.
  const std::uint64_t period = 2 * static_cast<std::uint64_t>(n);
  std::vector<std::complex<double>> c(static_cast<std::size_t>(n));
  for (std::uint64_t k = 0; k < static_cast<std::uint64_t>(n); ++k) {
    const double phi = static_cast<double>((k * k) % period) * factor;
    c[k] = {std::cos(phi), std::sin(phi)};
  }
  return c;
}

template <typename Real>
std::vector<std::complex<Real>> filter_of(int n, int M, bool inverse) {
  // Keeps the two halves of the filter apart. With n = 5 and M = 9 the loop fills 1 to 4 and 8
  // down to 5; with M = 8, j = 4 would write both halves to entry 4.
  check_invariant(M >= 2 * n - 1, "bluestein: M below 2n - 1");
  const std::vector<std::complex<double>> c = chirp_f64(n, inverse);
  // The vector starts at zero, and the gap between entries n - 1 and M - n + 1 has to stay zero as
  // the convolution's padding.
  std::vector<std::complex<Real>> h(static_cast<std::size_t>(M));
  h[0] = std::complex<Real>(std::conj(c[0]));
  for (int j = 1; j < n; ++j) {
    const std::complex<Real> v(std::conj(c[static_cast<std::size_t>(j)]));
    h[static_cast<std::size_t>(j)] = v;
    h[static_cast<std::size_t>(M - j)] = v;
  }
  return h;
}

// The 64-bit key of one table: its family, sizes and direction (the cache adds the device).
std::uint64_t table_key(std::uint64_t family, int n, int M, bool inverse, int component) {
  // The component size separates float from double tables of the same length; leaving out a field
  // that changes the contents would let one table answer for another.
  std::uint64_t h = hash_combine(0x626c756573746e00ull, family);
  h = hash_combine(h, static_cast<std::uint64_t>(static_cast<std::uint32_t>(n)));
  h = hash_combine(h, static_cast<std::uint64_t>(static_cast<std::uint32_t>(M)));
  h = hash_combine(h, inverse ? 1u : 0u);
  return hash_combine(h, static_cast<std::uint64_t>(component));
}

template <typename Real>
BluesteinTables tables_of(int n, int M, bool inverse) {
  constexpr int component = static_cast<int>(sizeof(Real));
  const std::string device = std::to_string(current_device_ordinal());
  const std::string inv = inverse ? "1" : "0";
  BluesteinTables t;
  // The chirp does not depend on M, so its key carries 0 there and every padded length of n shares
  // one chirp.
  t.chirp = keyed_device_table(table_key(1, n, 0, inverse, component), [&] {
    const std::vector<std::complex<Real>> c = bluestein_chirp_host<Real>(n, inverse);
    const std::string name =
        "blueb_" + std::to_string(n) + "_" + inv + "_" + std::to_string(component) + "_" + device;
    return named_device_table(name, c.data(), c.size() * sizeof(c[0]));
  });
  t.spectrum = keyed_device_table(table_key(2, n, M, inverse, component), [&] {
    const std::vector<std::complex<Real>> f = bluestein_spectrum_host<Real>(n, M, inverse);
    const std::string name = "bluef_" + std::to_string(n) + "_" + std::to_string(M) + "_" + inv +
                             "_" + std::to_string(component) + "_" + device;
    return named_device_table(name, f.data(), f.size() * sizeof(f[0]));
  });
  return t;
}

}  // namespace

template <typename Real>
std::vector<std::complex<Real>> bluestein_chirp_host(int n, bool inverse) {
  check_invariant(n >= 1, "bluestein: n below 1");
  const std::vector<std::complex<double>> c = chirp_f64(n, inverse);
  return std::vector<std::complex<Real>>(c.begin(), c.end());
}

template <typename Real>
std::vector<std::complex<Real>> bluestein_spectrum_host(int n, int M, bool inverse) {
  const std::vector<std::complex<Real>> h = filter_of<Real>(n, M, inverse);
  std::vector<std::complex<Real>> f(h.size());
  if constexpr (sizeof(Real) == 8) {
    bluestein_host_plan_f64(h.data(), f.data(), M);
  } else {
    bluestein_host_plan_f32(h.data(), f.data(), M);
  }
  return f;
}

void bluestein_host_plan_f64(const std::complex<double>* filter, std::complex<double>* spectrum,
                             int M) {
  // One row of length M, forward; the Bluestein routes multiply by this spectrum between their own
  // transforms.
  fft_batch_f64(filter, spectrum, 1, M, false);
}

void bluestein_host_plan_f32(const std::complex<float>* filter, std::complex<float>* spectrum,
                             int M) {
  fft_batch_f32(filter, spectrum, 1, M, false);
}

BluesteinTables bluestein_tables_f64(int n, int M, bool inverse) {
  return tables_of<double>(n, M, inverse);
}

BluesteinTables bluestein_tables_f32(int n, int M, bool inverse) {
  return tables_of<float>(n, M, inverse);
}

// The template bodies live in this source, so callers elsewhere link against these instantiations.
template std::vector<std::complex<double>> bluestein_chirp_host<double>(int, bool);
template std::vector<std::complex<float>> bluestein_chirp_host<float>(int, bool);
template std::vector<std::complex<double>> bluestein_spectrum_host<double>(int, int, bool);
template std::vector<std::complex<float>> bluestein_spectrum_host<float>(int, int, bool);

}  // namespace wispen
