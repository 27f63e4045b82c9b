/*
 * Sends a batch of rows to the FFT kernel that suits their length. The enqueue call looks in a
 * thread-local launch cache first; a miss walks the routes in a fixed order: Bluestein, the
 * closed-form lengths, the half-length route, then the native plan. That plan tries a register
 * kernel, falls back to a shared-memory one, and returns an empty kernel to send an even length to
 * the half-length route after all. Only native launches made without a caller's hint enter the
 * cache.
 */
#include "cuda_like/ops/fft/rfft_driver.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "codegen/kernels/fft_radix_plan.h"
#include "codegen/kernels/irfft_register_kernel.h"
#include "codegen/kernels/irfft_smem_kernel.h"
#include "codegen/kernels/rfft_register_kernel.h"
#include "codegen/kernels/rfft_smem_kernel.h"
#include "codegen/kernels/rfft_tiny_kernel.h"
#include "common/checks.h"
#include "cuda_like/ops/fft/bluestein_fft.h"
#include "cuda_like/ops/fft/fft_launch.h"
#include "cuda_like/ops/fft/half_length_fft.h"
#include "cuda_like/ops/real_precision.h"
#include "cuda_like/ops/twiddle_tables.h"
#include "cuda_like/pow2.h"
#include "cuda_like/routes.h"

namespace wispen {
namespace {

template <typename Real>
FftLaunchCache& real_cache() {
  thread_local FftLaunchCache cache;
  return cache;
}

// Whether the register route is the instance's default for transform length L, and its points
// per thread.
template <typename Real>
bool register_by_default(int L, bool odd, bool inverse) {
  // L is already halved for even n: a double row of n = 32 has L = 16 and takes registers, n = 48
  // has L = 24 and does not. A float inverse of even n stays in shared memory unless hinted.
  if constexpr (kDouble<Real>) {
    return odd || (is_pow2(L) && L >= 16) || (!is_pow2(L) && L >= 32);
  } else {
    return odd || (!inverse && L >= 32);
  }
}

// More points per thread mean fewer threads per row: a float row of L = 1024 uses 8 points and 128
// threads in full storage, 16 points and 64 threads in half. Only power-of-two lengths can keep
// this value; for others the split search replaces it.
template <typename Real>
int default_register_ept(int L, bool half) {
  if constexpr (kDouble<Real>) {
    return L >= 4096 ? 16 : 8;
  } else if (half) {
    return L <= 64 ? 4 : L <= 128 ? 8 : 16;
  } else {
    return L <= 128 ? 4 : L <= 1024 ? 8 : 16;
  }
}

// The register kernel of L complex points per row, or false when it cannot be formed or its
// shared memory does not fit the device.
template <typename Real>
bool real_register_kernel(int L, bool odd, bool inverse, bool half, const ShapeHint& hint,
                          device_handle_t dev, codegen::GeneratedKernel& out) {
  int E = default_register_ept<Real>(L, half);
  // A hinted EPT below 2 cannot form a radix list: such hints count as automatic.
  if (hint.ept >= 2) E = hint.ept;
  RadixList radices;
  if (is_pow2(L)) {
    while (L % E != 0) E >>= 1;
    // Takes the largest radix up to E at each step and leaves the remainder for last: L = 1024
    // with E = 8 gives 8, 8, 8, 2.
    for (int m = L; m > 1;) {
      int r = std::min(m, E);
      while (m % r != 0) --r;
      radices.push_back(r);
      m /= r;
    }
  } else {
    int lo, hi;
    if (hint.ept >= 2) {
      lo = hi = hint.ept;
    } else if (L == 625) {
      lo = hi = 5;
    } else if constexpr (kDouble<Real>) {
      lo = 5;
      hi = odd ? 25 : 12;
    } else if (!odd && L == 48) {
      lo = hi = 6;
    } else if (!odd && L == 500) {
      lo = hi = 10;
    } else {
      lo = odd ? 5 : 8;
      hi = 25;
    }
    int factor = 0;
    std::vector<int> list;
    if (!find_split_with_small_radices(L, lo, hi, factor, list)) return false;
    E = factor;
    radices = list;
  }
  codegen::RealRegisterFftShape shape;
  shape.n = L;
  shape.radices = radices;
  shape.precision = kDouble<Real> ? Precision::kDouble : Precision::kFloat;
  // Short rows share a block until it holds about 64 threads: L = 256 with E = 16 needs 16 threads
  // per row, so 4 rows; L = 4096 needs 256, the division gives 0 and max keeps one row.
  shape.rows = hint.fpb > 0 ? hint.fpb : std::max(1, 64 / (L / E));
  shape.io_full = !half;
  shape.ept = E;
  shape.two_rows = odd;
  out = inverse ? codegen::gen_irfft_register_kernel(shape, kernel_dialect())
                : codegen::gen_rfft_register_kernel(shape, kernel_dialect());
  // The shared bytes are known only from the generated kernel's launch contract, so the fit is
  // tested after generation. On false the caller overwrites out with the shared-memory kernel.
  return static_cast<std::uint64_t>(out.launch.shared_bytes) <=
         static_cast<std::uint64_t>(max_shared_per_block(dev));
}

// The shared-memory route's kernel: T threads and R rows per block (odd lengths one row slot,
// which the kernel fills with two real rows), reduced until the rows fit the device.
template <typename Real>
codegen::GeneratedKernel smem_kernel(int n, int L, bool odd, bool inverse, Precision io,
                                     const ShapeHint& h, device_handle_t dev) {
  constexpr bool is_double = kDouble<Real>;
  const Precision prec = is_double ? Precision::kDouble : Precision::kFloat;
  const int e = is_double ? 16 : 8;
  const int scratch = rader_scratch_elems(L);
  // L / 8 threads within 16 to 256, then rows for powers of two up to 64 threads: L = 128 gives T
  // = 16 and R = 4, and from L = 512 on R is 1. Hints replace both values, but the odd test comes
  // last so that odd lengths end with one slot whatever the hint.
  int T = std::min(std::max(L / 8, 16), 256);
  int R = is_pow2(L) ? std::max(1, std::min(64 / T, 8)) : 1;
  if (h.tpf > 0) T = std::min(h.tpf, 1024);
  if (h.fpb > 0) R = h.fpb;
  if (odd) R = 1;
  const bool padded = (h.var & 4) != 0 && scratch == 0;
  const bool with25 = (h.var & 1) != 0 && L % 25 == 0;
  const std::uint64_t W = static_cast<std::uint64_t>(scratch + (padded ? L + L / 16 + 1 : L)) * e;
  const int max_shared = max_shared_per_block(dev);
  while (R > 1 && (W * static_cast<std::uint64_t>(R) > static_cast<std::uint64_t>(max_shared) ||
                   T * R > 1024)) {
    --R;
  }
  const std::uint64_t S = W * static_cast<std::uint64_t>(R);
  // Double rows of even n move to the half-length route above 49152 bytes even on a device with
  // more: L = 4096 needs 65536. Float ones move only when the device cannot hold them. Odd lengths
  // have no such way out, so the limit check refuses them.
  const std::uint64_t hand_over = is_double ? 49152 : static_cast<std::uint64_t>(max_shared);
  if (!odd && S > hand_over) return {};  // the half-length route takes the length
  check_shared_limit(S, dev, "rfft: n");
  int leftover = 1;
  const RadixList radices = factorize_fft_radices(L, with25, leftover);
  return inverse ? codegen::gen_irfft_smem_kernel(n, radices, prec, T, kernel_dialect(), R, io, odd,
                                                  padded)
                 : codegen::gen_rfft_smem_kernel(n, radices, prec, T, kernel_dialect(), R, io, odd,
                                                 padded);
}

}  // namespace

template <typename Real>
FftKernelPlan plan_rfft(int n, bool inverse, bool half, const ShapeHint& h, device_handle_t dev) {
  const bool odd = (n & 1) != 0;
  const Precision io =
      half ? Precision::kHalf : (kDouble<Real> ? Precision::kDouble : Precision::kFloat);
  const int L = odd ? n : n / 2;
  codegen::GeneratedKernel kernel;
  bool planned = false;
  // A hint of core 2 asks for registers, 1 rules them out and any other value leaves the default.
  // Asking is no guarantee: a kernel that cannot be formed or does not fit still ends in shared
  // memory.
  const bool want_register =
      h.core == 2 || (h.core != 1 && register_by_default<Real>(L, odd, inverse));
  if (want_register) planned = real_register_kernel<Real>(L, odd, inverse, half, h, dev, kernel);
  if (!planned) {
    kernel = smem_kernel<Real>(n, L, odd, inverse, io, h, dev);
    return {kernel, largest_rader_prime(L)};
  }
  return {kernel, 0};
}

template <typename Real>
void rfft_enqueue(devptr_t x, devptr_t out, std::uint64_t B, std::int32_t n, bool inverse,
                  bool half, std::int32_t device, stream_t stream, const ShapeHint* hint) {
  const bool is_double = kDouble<Real>;
  // The messages are formed only on failure, so that the hit path allocates nothing.
  if (n < 1 || (is_double && half)) {
    const std::string op = inverse ? "irfft" : "rfft";
    check_arg<std::invalid_argument>(n >= 1, op + ": n must be at least 1");
    check_arg<std::invalid_argument>(false, op + ": half storage runs in the float instance");
  }
  // Placed after the argument checks, so an empty batch with a bad n still throws.
  if (B == 0) return;
  const Precision prec = is_double ? Precision::kDouble : Precision::kFloat;
  const Precision io = half ? Precision::kHalf : prec;
  const int c = is_double ? 2 : 1;
  const int s = half ? 0 : c;
  const std::size_t scalar = half ? 2 : sizeof(Real);
  const std::size_t real_row = static_cast<std::size_t>(n) * scalar;
  const std::size_t bin_row = static_cast<std::size_t>(n / 2 + 1) * 2 * scalar;
  const std::size_t in_row = inverse ? bin_row : real_row;
  const std::size_t out_row = inverse ? real_row : bin_row;
  const bool odd = (n & 1) != 0;

  const char* name = inverse ? "wispen_irfft" : "wispen_rfft";
  // Precision sits in bit 0, direction in bit 1, storage in bit 3, the device from bit 4 and n
  // from bit 20. The fields stay apart while the device number is below 65536.
  const std::uint64_t packed =
      (is_double ? 1u : 0u) | (static_cast<std::uint64_t>(inverse) << 1) |
      (static_cast<std::uint64_t>(half) << 3) |
      (static_cast<std::uint64_t>(static_cast<std::uint32_t>(device)) << 4) |
      (static_cast<std::uint64_t>(n) << 20);
  const std::uint64_t key = fft_launch_key(packed);
  FftLaunchCache& cache = real_cache<Real>();
  // Only native lengths have entries, so a hit needs none of the route tests below.
  if (hint == nullptr) {
    const auto hit = cache.find(key);
    if (hit != cache.end()) {
      select_call_device(device);
      launch_fft_rows(hit->second, x, out, B, in_row, out_row, name, stream);
      return;
    }
  }

  if (needs_bluestein(n) || (odd && n >= 4 && !coop_rader_eligible(n, is_double))) {
    const int mode = inverse ? 2 : 1;
    if (half || is_double) {
      bluestein_fft<Real>(x, out, B, n, inverse, mode, device, stream, half ? 0 : 1);
    } else {
      bluestein_real_fft_f32(x, out, B, n, inverse, device, stream);
    }
    return;
  }
  // coop_rader_eligible may have left device 0 current: select the call's device again below.
  if (n < 4) {
    const device_handle_t dev = ensure_device(device);
    // Names each choice the text depends on: inverse double n = 2 gives cirffttiny_2_2_2. These
    // lengths return without a launch-cache entry, so the key is built on each call.
    const std::string key = std::string(inverse ? "cirffttiny_" : "crffttiny_") +
                            std::to_string(n) + "_" + std::to_string(c) + "_" + std::to_string(s);
    const kernel_function_t fn = get_function(
        key, dev,
        [&] {
          return codegen::gen_rfft_tiny_kernel(n, inverse, prec, io, kernel_dialect()).source;
        },
        "wispen_rfft_tiny");
    launch_tiny_rows(fn, x, out, B, in_row, out_row, "wispen_rfft_tiny", stream);
    return;
  }
  const bool pow2 = (n & (n - 1)) == 0;
  const int half_from = is_double ? 8192 : 16384;
  // Double powers of two leave here from n = 16384, float ones from 32768, other even lengths
  // above 16384. A shorter length can still reach the same route through an empty plan below.
  if (!odd && ((pow2 && n / 2 >= half_from) || (!pow2 && n / 2 > 8192))) {
    rfft_half_complex<Real>(x, out, static_cast<std::int64_t>(B), n, inverse, device, stream,
                            half ? 0 : 1);
    return;
  }

  const device_handle_t dev = ensure_device(device);
  ShapeHint h{};
  if (hint != nullptr) {
    h = *hint;
  } else {
    const int field = half ? 16 : (is_double ? 64 : 32);
    find_shape_hint(shape_hint_key(5, n, 0, inverse, field, 0, 0, device), h);
  }

  const FftKernelPlan plan = plan_rfft<Real>(n, inverse, half, h, dev);
  const codegen::GeneratedKernel& kernel = plan.kernel;
  if (kernel.source.empty()) {
    rfft_half_complex<Real>(x, out, static_cast<std::int64_t>(B), n, inverse, device, stream,
                            half ? 0 : 1);
    return;
  }
  FftLaunchEntry entry;
  entry.function = get_function(
      kernel.key, dev, [&] { return kernel.source; }, kernel.launch.entry.c_str());
  entry.threads = static_cast<std::int32_t>(kernel.launch.block);
  entry.shared = static_cast<std::int32_t>(kernel.launch.shared_bytes);
  entry.rows = static_cast<std::int32_t>(kernel.launch.rows_per_block);
  entry.tw = is_double ? fft_twiddle_table_f64(n, plan.rader_prime) : fft_twiddle_table_f32(n, 0);
  launch_fft_rows(entry, x, out, B, in_row, out_row, name, stream);
  // Stored only after the launch has returned, so a throwing call leaves no entry. A hinted kernel
  // stays out because the key does not record the hint, and later plain calls would pick it up.
  if (hint == nullptr) cache.emplace(key, entry);
}

template FftKernelPlan plan_rfft<double>(int, bool, bool, const ShapeHint&, device_handle_t);
template FftKernelPlan plan_rfft<float>(int, bool, bool, const ShapeHint&, device_handle_t);
template void rfft_enqueue<double>(devptr_t, devptr_t, std::uint64_t, std::int32_t, bool, bool,
                                   std::int32_t, stream_t, const ShapeHint*);
template void rfft_enqueue<float>(devptr_t, devptr_t, std::uint64_t, std::int32_t, bool, bool,
                                  std::int32_t, stream_t, const ShapeHint*);

}  // namespace wispen
