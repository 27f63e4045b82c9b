/*
 * Supplies the device table for a frame size through a keyed lookup, whose callback builds the
 * host values and uploads them when the key has no table yet.
 */
#include "cuda_like/ops/adjoint/stft_adjoint_twiddles.h"

#include <complex>
#include <vector>

#include "codegen/kernels/fft_radix_plan.h"
#include "cuda_like/ops/twiddle_tables.h"
#include "cuda_like/tables.h"

namespace wispen {
namespace {

// The component width is hashed in so that the double table and the float placeholder of the same
// n_fft never share an entry.
std::uint64_t adjoint_twiddle_key(std::int32_t n_fft, std::uint64_t component_bytes) {
  std::uint64_t key = 0x23;
  key = hash_combine(key, static_cast<std::uint64_t>(static_cast<std::int64_t>(n_fft)));
  key = hash_combine(key, component_bytes);
  key = hash_combine(key, 'a');
  return key;
}

}  // namespace

devptr_t adjoint_twiddle_table_f64(std::int32_t n_fft) {
  return keyed_device_table(adjoint_twiddle_key(n_fft, 8), [n_fft] {
    // The Rader prime is taken from n_fft, the length actually transformed, although the twiddles
    // cover 2·n_fft.
    const std::vector<std::complex<double>> host =
        fft_twiddles_host(2 * n_fft, largest_rader_prime(n_fft));
    return upload_twiddles_f64(host, n_fft, 'a');
  });
}

devptr_t adjoint_twiddle_table_f32(std::int32_t n_fft) {
  return keyed_device_table(adjoint_twiddle_key(n_fft, 4), [n_fft] {
    const std::vector<std::complex<float>> placeholder(1);
    return upload_twiddles_f32(placeholder, n_fft, 'a');
  });
}

}  // namespace wispen
