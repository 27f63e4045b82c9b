#include "cuda_like/ops/fft/fft_c2c_driver.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "codegen/kernels/fft_radix_plan.h"
#include "codegen/kernels/fft_smem_kernel.h"
#include "codegen/kernels/lane_fft_ept2_kernel.h"
#include "common/checks.h"
#include "cuda_like/ops/fft/fft_launch.h"
#include "cuda_like/ops/twiddle_tables.h"
#include "cuda_like/routes.h"

namespace wispen {
namespace {

template <typename Real>
constexpr bool kDouble = sizeof(Real) == 8;

template <typename Real>
FftLaunchCache& c2c_cache() {
  thread_local FftLaunchCache cache;
  return cache;
}

template <typename Real>
devptr_t twiddles(int n, int p) {
  if constexpr (kDouble<Real>) {
    return fft_twiddle_table_f64(n, p);
  } else {
    return fft_twiddle_table_f32(n, 0);
  }
}

// The EPT length's pass length, or 0 when n has no EPT kernel in this instance.
template <typename Real>
int ept_of(int n) {
  switch (n) {
    case 64:
      return 8;
    case 121:
      return 11;
    case 169:
      return kDouble<Real> ? 13 : 0;
    case 256:
      return 16;
    default:
      return 0;
  }
}

// Compiles (or finds) `kernel` on `dev` and forms its launch entry.
FftLaunchEntry entry_of(const codegen::GeneratedKernel& kernel, device_handle_t dev, devptr_t tw) {
  FftLaunchEntry e;
  e.function = get_function(
      kernel.key, dev, [&] { return kernel.source; }, kernel.launch.entry.c_str());
  e.threads = static_cast<std::int32_t>(kernel.launch.block);
  e.shared = static_cast<std::int32_t>(kernel.launch.shared_bytes);
  e.rows = static_cast<std::int32_t>(kernel.launch.rows_per_block);
  e.tw = tw;
  return e;
}

template <typename Real>
codegen::GeneratedKernel ept_kernel(int n, int e, bool inverse, bool half, const ShapeHint& hint) {
  codegen::LaneFftShape shape;
  shape.n = n;
  shape.e = e;
  shape.precision = kDouble<Real> ? Precision::kDouble : Precision::kFloat;
  shape.inverse = inverse;
  shape.rows_per_block = hint.fpb > 0 ? hint.fpb
                                      : (kDouble<Real> && n == 169   ? 12
                                         : kDouble<Real> && n == 121 ? 8
                                                                     : 4);
  shape.io_full = !half;
  return codegen::gen_fft_ept2_kernel(shape, kernel_dialect());
}

// The shared-memory route's kernel: T threads and R rows per block, reduced until the rows fit
// the device's shared memory and 1024 threads.
template <typename Real>
codegen::GeneratedKernel smem_kernel(int n, bool inverse, bool half, const ShapeHint& hint,
                                     device_handle_t dev) {
  constexpr int e = kDouble<Real> ? 16 : 8;
  const bool pow2 = (n & (n - 1)) == 0;
  const int scratch = rader_scratch_elems(n);
  const int max_shared = max_shared_per_block(dev);
  int T = std::min(std::max(n / 8, 16), 256);
  int R = 1;
  if (pow2) {
    R = std::max(1, std::min(64 / T, 8));
  } else if (T < 96) {
    const std::uint64_t w0 = static_cast<std::uint64_t>(n + scratch) * e;
    const std::uint64_t fit = (3 * static_cast<std::uint64_t>(max_shared) / 4) / w0;
    R = std::max(
        1,
        std::min({8, std::max(1, 128 / T),
                  static_cast<int>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(fit, 8)))}));
  }
  if (kDouble<Real> && n == 720) {
    T = 45;
    R = 2;
  }
  if (kDouble<Real> && n == 3125) T = 128;
  if (hint.tpf > 0) T = std::min(hint.tpf, 1024);
  if (hint.fpb > 0) R = hint.fpb;
  const bool padded = (hint.var & 4) != 0 && scratch == 0;
  const bool with25 = (hint.var & 1) != 0 && n % 25 == 0;
  const std::uint64_t W = static_cast<std::uint64_t>(scratch + (padded ? n + n / 16 + 1 : n)) * e;
  while (R > 1 && (W * static_cast<std::uint64_t>(R) > static_cast<std::uint64_t>(max_shared) ||
                   T * R > 1024)) {
    --R;
  }
  check_shared_limit(W * static_cast<std::uint64_t>(R), dev, "fft: n");
  int leftover = 1;
  const RadixList radices = factorize_fft_radices(n, with25, leftover);
  const Precision prec = kDouble<Real> ? Precision::kDouble : Precision::kFloat;
  return codegen::gen_fft_smem_kernel(n, radices, prec, T, kernel_dialect(), inverse, R,
                                      half ? Precision::kHalf : prec, padded);
}

}  // namespace

template <typename Real>
void fft_c2c_enqueue(devptr_t x, devptr_t out, std::uint64_t B, std::int32_t n, bool inverse,
                     bool half, std::int32_t device, stream_t stream, const ShapeHint* hint,
                     bool pair) {
  check_arg<std::invalid_argument>(n >= 1, "fft: n must be at least 1");
  if (B == 0) return;
  const bool is_double = kDouble<Real>;
  check_arg<std::invalid_argument>(!(is_double && half),
                                   "fft: half storage runs in the float instance");
  constexpr int e = kDouble<Real> ? 16 : 8;
  const std::size_t row_bytes = static_cast<std::size_t>(n) * (half ? 4 : e);

  if (needs_bluestein(n)) {
    throw std::runtime_error("fft: n = " + std::to_string(n) +
                             " needs the Bluestein route, which is not available yet");
  }
  const bool pow2 = (n & (n - 1)) == 0;
  const int four_step_from = is_double ? 16384 : 32768;
  const bool four_step =
      (pow2 && n >= four_step_from) ||
      (!pow2 && n > 8192 &&
       static_cast<std::uint64_t>(n + n / 16 + 1) * e >
           static_cast<std::uint64_t>(max_shared_per_block(ensure_device(device))));
  if (four_step) {
    throw std::runtime_error("fft: n = " + std::to_string(n) +
                             " needs the four-step route, which is not available yet");
  }

  const int s = half ? 0 : (is_double ? 2 : 1);
  const std::uint64_t packed = (is_double ? 1u : 0u) | (static_cast<std::uint64_t>(inverse) << 1) |
                               (static_cast<std::uint64_t>(s) << 2) |
                               (static_cast<std::uint64_t>(static_cast<std::uint32_t>(device) |
                                                           (pair && half ? 0x8000u : 0u))
                                << 4) |
                               (static_cast<std::uint64_t>(n) << 20);
  const std::uint64_t key = fft_launch_key(packed);
  FftLaunchCache& cache = c2c_cache<Real>();
  if (hint == nullptr) {
    const auto hit = cache.find(key);
    if (hit != cache.end()) {
      select_call_device(device);
      launch_fft_rows(hit->second, x, out, B, row_bytes, row_bytes, "wispen_fft", stream);
      return;
    }
  }

  const device_handle_t dev = ensure_device(device);
  ShapeHint h{};
  if (hint != nullptr) {
    h = *hint;
  } else {
    const int field = pair && half ? 8 : half ? 16 : (is_double ? 64 : 32);
    find_shape_hint(shape_hint_key(4, n, 0, inverse, field, 0, 0, device), h);
  }

  const int ept = h.core == 1 ? 0 : ept_of<Real>(n);
  const codegen::GeneratedKernel kernel = ept > 0 ? ept_kernel<Real>(n, ept, inverse, half, h)
                                                  : smem_kernel<Real>(n, inverse, half, h, dev);
  const FftLaunchEntry entry =
      entry_of(kernel, dev, twiddles<Real>(n, ept > 0 ? 0 : largest_rader_prime(n)));
  launch_fft_rows(entry, x, out, B, row_bytes, row_bytes, "wispen_fft", stream);
  if (hint == nullptr) cache.emplace(key, entry);
}

template void fft_c2c_enqueue<double>(devptr_t, devptr_t, std::uint64_t, std::int32_t, bool, bool,
                                      std::int32_t, stream_t, const ShapeHint*, bool);
template void fft_c2c_enqueue<float>(devptr_t, devptr_t, std::uint64_t, std::int32_t, bool, bool,
                                     std::int32_t, stream_t, const ShapeHint*, bool);

}  // namespace wispen
