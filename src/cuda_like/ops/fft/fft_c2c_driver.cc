/*
 * Picks and launches the kernel for a batch of complex rows. A call without a hint first looks for
 * a finished launch entry; otherwise the length is sent to Bluestein, to the four-step route, or
 * to the planner, which tries the specialised kernels, then the register kernel, then the
 * shared-memory kernel. The planner can still answer that no single block fits, which sends the
 * call to four-step after all. Only planned kernels launched without a caller's hint enter the
 * cache, so the order of these tests decides what a later hit may skip.
 */
#include "cuda_like/ops/fft/fft_c2c_driver.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "codegen/kernels/fft_radix_plan.h"
#include "codegen/kernels/fft_smem_kernel.h"
#include "codegen/kernels/lane_fft_ept2_kernel.h"
#include "codegen/kernels/lane_fft_ept3_kernel.h"
#include "codegen/kernels/register_fft_kernel.h"
#include "common/checks.h"
#include "cuda_like/ops/fft/bluestein_fft.h"
#include "cuda_like/ops/fft/fft_launch.h"
#include "cuda_like/ops/fft/four_step_fft.h"
#include "cuda_like/ops/real_precision.h"
#include "cuda_like/ops/twiddle_tables.h"
#include "cuda_like/pow2.h"
#include "cuda_like/routes.h"

namespace wispen {
namespace {

// One cache per thread and per precision, so lookups and inserts need no lock; each thread fills
// its own on first use.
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

// The register route's choice: its points per thread, radices, rows, layout and arithmetic.
struct RegisterChoice {
  bool chosen = false;
  // Also the value a forced register route uses when default_register picks nothing for the
  // length.
  int ept = 16;
  RadixList split_list;  // from the split search, or empty
};

// The instance's default register lengths and their points per thread.
template <typename Real>
RegisterChoice default_register(int n, bool half) {
  RegisterChoice r;
  if constexpr (kDouble<Real>) {
    if (is_pow2(n) && n >= 2048 && n <= 8192 && !half) {
      r = {true, 8, {}};
    } else if (half && (n == 512 || n == 1024 || n == 2048)) {
      r = {true, 16, {}};
    }
  } else {
    if (n == 512 || n == 4096 || (half && (n == 1024 || n == 2048))) {
      r = {true, 16, {}};
    } else if (n == 8192) {
      r = {true, 32, {}};
    }
  }
  return r;
}

// The register kernel of the choice, or nothing when its shared memory does not fit.
template <typename Real>
bool register_kernel(int n, bool inverse, bool half, bool pair, const ShapeHint& hint,
                     const RegisterChoice& choice, device_handle_t dev,
                     codegen::GeneratedKernel& out) {
  // Generates the kernel first and tests its shared memory afterwards, because the size is known
  // only from the generated launch data. On false, out is already filled, and the planner
  // overwrites it with the shared-memory kernel.
  const int E = choice.ept;
  const bool found = !choice.split_list.empty();
  bool p;
  if constexpr (kDouble<Real>) {
    p = n >= 512 || found;
  } else {
    p = n == 512 || n == 4096 || n == 8192 || (half && (n == 1024 || n == 2048)) || found;
  }
  // Hint bit 8 inverts the split default rather than setting it, so its effect depends on the
  // length and precision.
  if ((hint.var & 8) != 0) p = !p;
  RadixList radices;
  if (found) {
    radices = choice.split_list;
  } else {
    int m = n;
    // A wide first stage is followed by radices of at most 16: n = 8192 with E = 32 gives 32, 16,
    // 16.
    if (p && E > 16) {
      radices.push_back(E);
      m = n / E;
      while (m > 1) {
        const int r = std::min(m, 16);
        radices.push_back(r);
        m /= r;
      }
    } else {
      // Takes the largest stage each time: n = 512 with E = 16 gives 16, 16, 2. The divisions are
      // exact because choices without a split list are powers of two and E divides n.
      while (m > 1) {
        const int r = std::min(m, E);
        radices.push_back(r);
        m /= r;
      }
    }
  }
  int F = (n == 8192 || (n == 512 && !half)) ? 2 : 1;
  if (p) F = kDouble<Real> ? (n <= 1024 ? 2 : 1) : 1;
  // n / E is the threads per row, so this fills a block to about 64 threads: n = 96 with E = 12
  // uses 8 threads a row and gets 8 rows. Each of these lines overrides the one before, and a
  // hinted row count wins over all.
  if (found) F = std::max(1, 64 / (n / E));
  if (hint.fpb > 0) F = hint.fpb;
  const bool half_arith = pair && half;
  const int s = half ? 0 : (kDouble<Real> ? 2 : 1);
  codegen::RegisterFftShape shape;
  shape.n = n;
  shape.radices = radices;
  // Arithmetic drops to half only when the caller asked for pairing and the rows are stored in
  // half; half storage alone still computes in float.
  shape.precision =
      half_arith ? Precision::kHalf : (kDouble<Real> ? Precision::kDouble : Precision::kFloat);
  shape.inverse = inverse;
  shape.rows = F;
  shape.window = n;
  shape.io_full = s != 0;
  shape.ept = E;
  shape.split = p;
  shape.pair = false;
  // Hint bit 2 counts only for split kernels with half storage and wider arithmetic; in other
  // cases it is ignored.
  shape.half_shared = (hint.var & 2) != 0 && p && s == 0 && !half_arith;
  out = codegen::gen_fft_register_kernel(shape, kernel_dialect());
  return static_cast<std::uint64_t>(out.launch.shared_bytes) <=
         static_cast<std::uint64_t>(max_shared_per_block(dev));
}

// The paired-half kernel: two rows per thread in the lanes of a half pair.
codegen::GeneratedKernel paired_kernel(int n) {
  RadixList radices;
  const int r = n == 4096 ? 32 : 16;
  int m = n;
  // 4096 opens with radix 32 to match its 32 points per thread, and the remaining 128 splits into
  // 16 and 8. The other lengths use 16 throughout, so 2048 gives 16, 16, 8. No direction is
  // passed, as the planner picks this kernel for forward calls only.
  if (n == 4096) {
    radices.push_back(32);
    m = 128;
  }
  while (m > 1) {
    const int f = std::min(m, 16);
    radices.push_back(f);
    m /= f;
  }
  codegen::RegisterFftShape shape;
  shape.n = n;
  shape.radices = radices;
  shape.precision = Precision::kHalf;
  shape.rows = 1;
  shape.window = n;
  shape.io_full = false;
  shape.ept = r;
  shape.split = true;
  shape.pair = true;
  return codegen::gen_fft_register_kernel(shape, kernel_dialect());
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
  // A hinted row count replaces the defaults, which give the double lengths 169 and 121 larger
  // blocks than the rest.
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
  // Bytes per complex element in shared memory, which follows the arithmetic precision even when
  // rows are stored in half.
  constexpr int e = kDouble<Real> ? 16 : 8;
  const bool pow2 = (n & (n - 1)) == 0;
  const int scratch = rader_scratch_elems(n);
  const int max_shared = max_shared_per_block(dev);
  int T = std::min(std::max(n / 8, 16), 256);
  int R = 1;
  if (pow2) {
    // T = 16 gives 4 rows; T above 64 divides to 0, which the outer max lifts to 1.
    R = std::max(1, std::min(64 / T, 8));
  } else if (T < 96) {
    const std::uint64_t w0 = static_cast<std::uint64_t>(n + scratch) * e;
    // Rows that fit in three quarters of shared memory. For float n = 200 without scratch, a row
    // takes 1600 bytes and 49152 bytes of shared memory give 36864 / 1600 = 23, so the thread
    // bound 128 / 25 = 5 decides.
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
  // Hints come after the formulas and the fixed cases so that they override both; the cap at 1024
  // means a single row always meets the thread limit.
  if (hint.tpf > 0) T = std::min(hint.tpf, 1024);
  if (hint.fpb > 0) R = hint.fpb;
  const bool padded = (hint.var & 4) != 0 && scratch == 0;
  const bool with25 = (hint.var & 1) != 0 && n % 25 == 0;
  // Padding adds n / 16 + 1 elements to a row, so n = 1000 occupies 1063. It is dropped when the
  // row needs Rader scratch.
  const std::uint64_t W = static_cast<std::uint64_t>(scratch + (padded ? n + n / 16 + 1 : n)) * e;
  // Stops at one row even if that row is still too large; the tests below deal with that case.
  while (R > 1 && (W * static_cast<std::uint64_t>(R) > static_cast<std::uint64_t>(max_shared) ||
                   T * R > 1024)) {
    --R;
  }
  const Precision prec = kDouble<Real> ? Precision::kDouble : Precision::kFloat;
  // Rows too long for one block go to the four-step route when a split fits (an empty kernel
  // tells the caller); half storage has no such fallback.
  if (!half && W * static_cast<std::uint64_t>(R) > static_cast<std::uint64_t>(max_shared) &&
      four_step_split(n, prec, static_cast<unsigned>(max_shared)).first != 0) {
    return {};
  }
  // A block still over the limit gets here only with half storage or when no four-step split
  // exists.
  check_shared_limit(W * static_cast<std::uint64_t>(R), dev, "fft: n");
  int leftover = 1;
  const RadixList radices = factorize_fft_radices(n, with25, leftover);
  return codegen::gen_fft_smem_kernel(n, radices, prec, T, kernel_dialect(), inverse, R,
                                      half ? Precision::kHalf : prec, padded);
}

}  // namespace

template <typename Real>
FftKernelPlan plan_fft_c2c(int n, bool inverse, bool half, bool pair, const ShapeHint& h,
                           device_handle_t dev) {
  const bool pow2 = is_pow2(n);
  codegen::GeneratedKernel kernel;
  bool planned = false;
  // A core hint of 1 skips this block and the register choice below, leading straight to the
  // shared-memory kernel. A hint of 2 still passes through here, so n = 64 keeps its EPT kernel
  // under it.
  if (h.core != 1) {
    const int ept = ept_of<Real>(n);
    if (ept > 0) {
      kernel = ept_kernel<Real>(n, ept, inverse, half, h);
      planned = true;
    } else if (kDouble<Real> && (n == 343 || n == 1331)) {
      const int r = n == 343 ? 7 : 11;
      const int F = h.fpb > 0 ? h.fpb : (r == 7 ? 6 : 2);
      // The 343 default of 6 rows needs 32928 bytes and the 1331 default of 2 rows needs 42592. If
      // the device has less, planned stays false and the general routes below take over.
      if (static_cast<std::uint64_t>(n) * F * 16 <=
          static_cast<std::uint64_t>(max_shared_per_block(dev))) {
        codegen::LaneFftShape shape;
        shape.n = n;
        shape.e = r;
        shape.precision = Precision::kDouble;
        shape.inverse = inverse;
        shape.rows_per_block = F;
        shape.io_full = !half;
        kernel = codegen::gen_fft_ept3_kernel(shape, kernel_dialect());
        planned = true;
      }
    } else if (h.core == 0 && half && pair && !inverse &&
               (n == 512 || n == 1024 || n == 2048 || n == 4096)) {
      kernel = paired_kernel(n);
      planned = true;
    }
  }
  if (!planned) {
    RegisterChoice choice = default_register<Real>(n, half);
    const int automatic_ept = choice.ept;
    if (h.core == 1) choice.chosen = false;
    if (h.core == 2 && pow2) choice.chosen = true;
    // A hinted EPT below 2 cannot form a radix list: such hints count as automatic.
    if (choice.chosen && h.ept >= 2) {
      // Lowers the hinted value to the nearest divisor of n: for n = 4096 a hint of 20 becomes 16.
      // If only 1 is left, the automatic value returns.
      choice.ept = h.ept;
      while (choice.ept > 1 && n % choice.ept != 0) --choice.ept;
      if (choice.ept < 2) choice.ept = automatic_ept;
    }
    // Lengths without a default register kernel may still get one through a split search; a core
    // hint of 2 opens it to every length that is not a power of two. If the search fails, the
    // shared-memory kernel is used.
    if (!choice.chosen && h.core != 1 &&
        (n == 96 || n == 384 || n == 625 || n == 1000 || (!pow2 && h.core == 2))) {
      int lo, hi;
      if (h.ept >= 2) {
        lo = hi = h.ept;
      } else if constexpr (kDouble<Real>) {
        lo = n == 384 ? 6 : 5;
        hi = n == 384 ? 6 : 12;
      } else {
        lo = n == 96 ? 12 : n == 625 ? 5 : n == 1000 ? 10 : 8;
        hi = n == 96 ? 12 : n == 625 ? 5 : n == 1000 ? 10 : 25;
      }
      int factor = 0;
      std::vector<int> list;
      if (find_split_with_small_radices(n, lo, hi, factor, list)) {
        choice.chosen = true;
        choice.ept = factor;
        choice.split_list = list;
      }
    }
    if (choice.chosen) {
      planned = register_kernel<Real>(n, inverse, half, pair, h, choice, dev, kernel);
    }
  }
  if (!planned) {
    kernel = smem_kernel<Real>(n, inverse, half, h, dev);
    // Only this route reports a Rader prime, the others give 0. An empty source is turned into the
    // flag that sends the caller to four-step.
    return {kernel, largest_rader_prime(n), kernel.source.empty()};
  }
  return {kernel, 0};
}

template <typename Real>
void fft_c2c_enqueue(devptr_t x, devptr_t out, std::uint64_t B, std::int32_t n, bool inverse,
                     bool half, std::int32_t device, stream_t stream, const ShapeHint* hint,
                     bool pair) {
  check_arg<std::invalid_argument>(n >= 1, "fft: n must be at least 1");
  // An empty batch returns before any device work, and also before the storage check below.
  if (B == 0) return;
  const bool is_double = kDouble<Real>;
  check_arg<std::invalid_argument>(!(is_double && half),
                                   "fft: half storage runs in the float instance");
  constexpr int e = kDouble<Real> ? 16 : 8;
  const std::size_t row_bytes = static_cast<std::size_t>(n) * (half ? 4 : e);

  const int s = half ? 0 : (is_double ? 2 : 1);
  // Bit 0 is the precision, bit 1 the direction, bits 2 and 3 the storage, the device starts at
  // bit 4, the pair flag sits at bit 19 and n starts at bit 20. Double, forward, device 0, n = 64
  // packs to 1 + 8 + 67108864 = 67108873. The fields stay apart while the device number is below
  // 0x8000.
  const std::uint64_t packed = (is_double ? 1u : 0u) | (static_cast<std::uint64_t>(inverse) << 1) |
                               (static_cast<std::uint64_t>(s) << 2) |
                               (static_cast<std::uint64_t>(static_cast<std::uint32_t>(device) |
                                                           (pair && half ? 0x8000u : 0u))
                                << 4) |
                               (static_cast<std::uint64_t>(n) << 20);
  const std::uint64_t key = fft_launch_key(packed);
  FftLaunchCache& cache = c2c_cache<Real>();
  // Only native lengths have entries, so a hit needs none of the route tests below.
  if (hint == nullptr) {
    const auto hit = cache.find(key);
    if (hit != cache.end()) {
      // A hit never reaches ensure_device below, so the device has to be selected here before the
      // launch.
      select_call_device(device);
      launch_fft_rows(hit->second, x, out, B, row_bytes, row_bytes, "wispen_fft", stream);
      return;
    }
  }

  // Half rows take the multi-kernel route because the fused one accepts full-precision rows only.
  if (needs_bluestein(n)) {
    if (half) {
      bluestein_fft<Real>(x, out, B, n, inverse, 0, device, stream, s);
    } else {
      bluestein_fused_fft<Real>(x, out, B, n, inverse, device, stream);
    }
    return;
  }
  const bool pow2 = (n & (n - 1)) == 0;
  const int four_step_from = is_double ? 16384 : 32768;
  // Other lengths are compared by their padded row size: float n = 9000 needs 9563 elements, or
  // 76504 bytes. The device is queried only once the length passes 8192, so shorter calls skip it.
  const bool four_step =
      (pow2 && n >= four_step_from) ||
      (!pow2 && n > 8192 &&
       static_cast<std::uint64_t>(n + n / 16 + 1) * e >
           static_cast<std::uint64_t>(max_shared_per_block(ensure_device(device))));
  if (four_step) {
    four_step_fft<Real>(x, out, static_cast<std::int64_t>(B), n, inverse, device, stream, s, s);
    return;
  }

  const device_handle_t dev = ensure_device(device);
  // Zeroed fields mean automatic: core 0 and zero ept, tpf and fpb leave the planner's defaults in
  // force.
  ShapeHint h{};
  if (hint != nullptr) {
    h = *hint;
  } else {
    const int field = pair && half ? 8 : half ? 16 : (is_double ? 64 : 32);
    find_shape_hint(shape_hint_key(4, n, 0, inverse, field, 0, 0, device), h);
  }

  const FftKernelPlan plan = plan_fft_c2c<Real>(n, inverse, half, pair, h, dev);
  // Returns before anything is cached, so a repeated call of such a length plans again.
  if (plan.four_step) {
    four_step_fft<Real>(x, out, static_cast<std::int64_t>(B), n, inverse, device, stream, s, s);
    return;
  }
  const FftLaunchEntry entry = entry_of(plan.kernel, dev, twiddles<Real>(n, plan.rader_prime));
  launch_fft_rows(entry, x, out, B, row_bytes, row_bytes, "wispen_fft", stream);
  // The key does not include the hint, so storing a hinted kernel would make later plain calls run
  // it. Inserting after the launch also means a launch that throws leaves no entry.
  if (hint == nullptr) cache.emplace(key, entry);
}

template FftKernelPlan plan_fft_c2c<double>(int, bool, bool, bool, const ShapeHint&,
                                            device_handle_t);
template FftKernelPlan plan_fft_c2c<float>(int, bool, bool, bool, const ShapeHint&,
                                           device_handle_t);
template void fft_c2c_enqueue<double>(devptr_t, devptr_t, std::uint64_t, std::int32_t, bool, bool,
                                      std::int32_t, stream_t, const ShapeHint*, bool);
template void fft_c2c_enqueue<float>(devptr_t, devptr_t, std::uint64_t, std::int32_t, bool, bool,
                                     std::int32_t, stream_t, const ShapeHint*, bool);

}  // namespace wispen
