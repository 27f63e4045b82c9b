/*
 * Computes FFTs of length n through a convolution of length M with a chirp, on one of two routes.
 * The fused route does all the work in a single kernel; the staged route runs pre-multiplication,
 * a forward FFT, a spectrum product, an inverse FFT and post-multiplication over a scratch buffer.
 * One plan object drives the choice of route, the kernel keys, the source generation and the block
 * geometry, which keeps them consistent. The fused entries fall back to the staged one when their
 * block does not fit the device. Launches depend on being queued in order on the caller's stream.
 */
#include "cuda_like/ops/fft/bluestein_fft.h"

#include <algorithm>
#include <climits>

#include "codegen/kernels/bluestein_conv_common.h"
#include "codegen/kernels/bluestein_mul_kernel.h"
#include "codegen/kernels/bluestein_post_kernel.h"
#include "codegen/kernels/bluestein_pre_kernel.h"
#include "codegen/kernels/fft_bluestein_kernel.h"
#include "codegen/kernels/irfft_bluestein_kernel.h"
#include "codegen/kernels/rfft_bluestein_kernel.h"
#include "common/checks.h"
#include "cuda_like/ops/fft/bluestein_tables.h"
#include "cuda_like/ops/fft/fft_c2c_driver.h"
#include "cuda_like/ops/real_precision.h"
#include "cuda_like/ops/twiddle_tables.h"
#include "engine/fft/bluestein.h"
#include "kernel_dialect.h"

namespace wispen {
namespace {

// The staged kernels' grid y limit: the multi-kernel route runs at most this many rows at once.
constexpr std::uint64_t kStagedRows = 65535;

// Half is not distinguished here and would come out as 1; the staged keys encode half storage
// separately.
int prec_code(Precision p) {
  return p == Precision::kDouble ? 2 : 1;
}

std::string direction(bool inverse) {
  return inverse ? "_i" : "_f";
}

// The fused route's shape, or false when its block cannot launch on `dev`.
bool fused_fits(BluesteinRoutePlan& p, device_handle_t dev) {
  // At most 1024 threads fit in a block. Testing this first avoids working out a shape that could
  // not be launched anyway.
  if (p.tpf * p.fpb > 1024) return false;
  const codegen::BluesteinShape shape =
      codegen::bluestein_shape(p.n, p.M, p.radices, p.prec, p.tpf, p.fpb, p.mode != 0);
  const codegen::LaunchContract c =
      codegen::bluestein_contract(shape, p.mode == 0 ? "wispen_fft" : "wispen_rfft");
  // Both sides are widened to the same unsigned type, so the comparison mixes neither widths nor
  // signs.
  return static_cast<std::uint64_t>(c.shared_bytes) <=
         static_cast<std::uint64_t>(max_shared_per_block(dev));
}

// Expects a fused plan. The complex generator is not told the direction: the chirp tables and the
// scale passed at launch carry it. The real routes need two generators because their input and
// output layouts swap.
codegen::GeneratedKernel fused_kernel(const BluesteinRoutePlan& p) {
  if (p.route == BluesteinRoute::kFusedComplex) {
    return codegen::gen_fft_bluestein_conv_kernel(p.n, p.M, p.radices, p.prec, p.tpf,
                                                  kernel_dialect(), p.fpb);
  }
  return p.inverse ? codegen::gen_irfft_bluestein_kernel(p.n, p.M, p.radices, p.prec, p.tpf,
                                                         kernel_dialect(), p.fpb, true)
                   : codegen::gen_rfft_bluestein_kernel(p.n, p.M, p.radices, p.prec, p.tpf,
                                                        kernel_dialect(), p.fpb, true);
}

// The fused block's geometry from the generator's contract (no text is generated).
codegen::LaunchContract fused_contract(const BluesteinRoutePlan& p, const std::string& name) {
  // The flag for a real transform comes from the route here and from the mode in fused_fits; the
  // two agree for any fused plan.
  const codegen::BluesteinShape shape = codegen::bluestein_shape(
      p.n, p.M, p.radices, p.prec, p.tpf, p.fpb, p.route == BluesteinRoute::kFusedReal);
  return codegen::bluestein_contract(shape, name);
}

template <typename Real>
BluesteinTables tables(int n, int M, bool inverse) {
  if constexpr (kDouble<Real>) {
    return bluestein_tables_f64(n, M, inverse);
  } else {
    return bluestein_tables_f32(n, M, inverse);
  }
}

// The length is M and not n, because the transforms inside the convolution have length M.
template <typename Real>
devptr_t twiddles(int M) {
  if constexpr (kDouble<Real>) {
    return fft_twiddle_table_f64(M, 0);
  } else {
    return fft_twiddle_table_f32(M, 0);
  }
}

// The handle of `device`, made current on this thread. When this thread's last selection
// already was that device (the staged entry points and the drivers select it before calling a
// route), the handle kept from that selection serves without another context switch.
device_handle_t route_device(int device) {
  // The current device is a per-thread setting, so the remembered selection must be per thread as
  // well.
  thread_local int last_ordinal = -1;
  thread_local device_handle_t last_handle{};
  // Both tests are needed. The first notices that other code has switched devices since; the
  // second that the device is current but its handle was never stored by this thread.
  if (current_device_ordinal() == device && last_ordinal == device) return last_handle;
  last_handle = ensure_device(device);
  last_ordinal = device;
  return last_handle;
}

kernel_function_t function_of(const BluesteinKernel& k, device_handle_t dev) {
  return get_function(k.key, dev, k.source, k.name.c_str());
}

// The line recorded is the one in this helper for all callers, so the kernel name is what
// identifies the failing launch.
void launch_checked(kernel_function_t fn, std::uint32_t gx, std::uint32_t gy, std::uint32_t block,
                    std::uint32_t shared, void** args, const char* name, stream_t stream) {
  WISPEN_CHECK_GPU_NAMED("src/cuda_like/ops/fft", __LINE__, name,
                         launch_kernel(fn, gx, gy, block, shared, args, name, stream));
}

// Launches a fused kernel over `rows` rows in launches of whole blocks within a 32-bit row count.
template <typename Real>
void launch_fused(const BluesteinRoutePlan& p, device_handle_t dev, devptr_t x, devptr_t out,
                  std::uint64_t rows, std::size_t in_row_bytes, std::size_t out_row_bytes,
                  stream_t stream) {
  // A fused plan yields exactly one kernel, hence index 0. The copy outlives the temporary vector,
  // and its source callable holds its own copy of the plan.
  const BluesteinKernel k = bluestein_kernels(p)[0];
  const codegen::LaunchContract c = fused_contract(p, k.name);
  check_shared_limit(c.shared_bytes, dev, "bluestein: M");
  const kernel_function_t fn = function_of(k, dev);
  const BluesteinTables t = tables<Real>(p.n, p.M, p.inverse);
  devptr_t tw = twiddles<Real>(p.M);
  // The inverse carries the 1/n normalisation. The factor is worked out in double and narrowed
  // once, so float kernels get a single rounding.
  const double direction_scale = p.inverse ? 1.0 / static_cast<double>(p.n) : 1.0;
  Real scale = static_cast<Real>(direction_scale /
                                 static_cast<double>(codegen::bluestein_prime_product(p.radices)));
  devptr_t bch = t.chirp;
  devptr_t filt = t.spectrum;
  const std::uint64_t per = c.rows_per_block;
  // The kernel takes its row count as an int, so a launch stays below INT_MAX and is cut to a
  // multiple of the rows per block; only the last launch can then hold a partly filled block. With
  // 2 rows per block the chunk is 2147483646.
  const std::uint64_t chunk = (static_cast<std::uint64_t>(INT_MAX) / per) * per;
  for (std::uint64_t done = 0; done < rows;) {
    const std::uint64_t now = std::min(chunk, rows - done);
    // Device addresses advance in bytes, and input and output rows may differ in size, so each has
    // its own stride.
    devptr_t cx = x + done * in_row_bytes;
    devptr_t cout = out + done * out_row_bytes;
    int nrows = static_cast<int>(now);
    void* args[] = {&cx, &cout, &tw, &bch, &filt, &scale, &nrows};
    launch_checked(fn, c.grid_x(nrows), 1, c.block, c.shared_bytes, args, k.name.c_str(), stream);
    done += now;
  }
}

}  // namespace

// Decides the route without launching anything. Half storage and double-precision real transforms
// are not planned as fused, and a fused candidate is kept only if its block fits the device.
template <typename Real>
BluesteinRoutePlan plan_bluestein(int n, bool inverse, int mode, bool half, bool fused,
                                  device_handle_t dev) {
  check_invariant(n >= 1 && mode >= 0 && mode <= 2, "bluestein: bad length or mode");
  BluesteinRoutePlan p;
  p.n = n;
  p.M = bluestein_length(n);
  p.inverse = inverse;
  p.mode = mode;
  p.prec = kDouble<Real> ? Precision::kDouble : Precision::kFloat;
  p.io = half ? Precision::kHalf : p.prec;
  const bool fused_real = mode != 0 && !kDouble<Real>;
  // Leaves the route at the plan's default. bluestein_fft passes fused = false and then indexes
  // three kernels, so that default has to be the staged route.
  if (!fused || half || (mode != 0 && !fused_real)) return p;
  int leftover = 1;
  p.radices = factorize_fft_radices(p.M, false, leftover);
  p.route = mode == 0 ? BluesteinRoute::kFusedComplex : BluesteinRoute::kFusedReal;
  // M / 16 threads per transform, or M / 32 for real transforms with M up to 1024, and never fewer
  // than 16. M = 512 gives 32 for complex and 16 for real. M = 32768 gives 2048, which exceeds the
  // block limit and leads to the staged route.
  p.tpf = (mode == 0 || p.M > 1024) ? std::max(p.M / 16, 16) : std::max(p.M / 32, 16);
  p.fpb = 1;
  if (!fused_fits(p, dev)) {
    // Clears the fused geometry again, so the returned plan does not describe a block that will
    // not be launched.
    p.route = BluesteinRoute::kMultiKernel;
    p.radices.clear();
    p.tpf = 0;
  }
  return p;
}

// A key has to include whatever changes the generated text, or two different kernels would share
// one cache entry. The callables capture the plan by value, so they stay valid after the caller's
// plan is gone.
std::vector<BluesteinKernel> bluestein_kernels(const BluesteinRoutePlan& p) {
  const std::string prec = std::to_string(prec_code(p.prec));
  const std::string nm = std::to_string(p.n) + "_" + std::to_string(p.M) + "_" + prec;
  if (p.route == BluesteinRoute::kFusedComplex) {
    return {{"cblue_" + nm + direction(p.inverse) + "_" + std::to_string(p.tpf) + "x" +
                 std::to_string(p.fpb),
             "wispen_fft", [p] { return fused_kernel(p).source; }}};
  }
  if (p.route == BluesteinRoute::kFusedReal) {
    return {{"crblue_" + nm + direction(p.inverse) + "_" + std::to_string(p.tpf) + "_2",
             p.inverse ? "wispen_irfft" : "wispen_rfft", [p] { return fused_kernel(p).source; }}};
  }
  // Storage is 0 for half, 1 for float and 2 for double; it separates kernels that compute in
  // float but read or write half.
  const int storage = p.io == Precision::kHalf ? 0 : prec_code(p.prec);
  const std::string base =
      nm + "_" + std::to_string(storage) + "_" + std::to_string(p.mode) + direction(p.inverse);
  // The order pre, mul, post is relied on by bluestein_fft, which picks them by index. The middle
  // key holds only M and the precision, so all lengths, modes and directions with the same M share
  // that kernel.
  return {
      {"cgbpre_" + base, "wispen_bgpre",
       [p] {
         return codegen::gen_bluestein_pre_kernel(p.n, p.M, p.prec, p.mode, kernel_dialect(), p.io)
             .source;
       }},
      {"cgbmul_" + std::to_string(p.M) + "_" + prec, "wispen_bgmul",
       [p] { return codegen::gen_bluestein_mul_kernel(p.M, p.prec, kernel_dialect()).source; }},
      {"cgbpost_" + base, "wispen_bgpost",
       [p] {
         return codegen::gen_bluestein_post_kernel(p.n, p.M, p.prec, p.mode, kernel_dialect(), p.io)
             .source;
       }},
  };
}

template <typename Real>
void bluestein_fft(devptr_t x, devptr_t out, std::uint64_t rows, int n, bool inverse, int mode,
                   int device, stream_t stream, int storage) {
  // Returns before the device is touched and before a scratch block of zero bytes would be
  // requested.
  if (rows == 0) return;
  const device_handle_t dev = route_device(device);
  const BluesteinRoutePlan p = plan_bluestein<Real>(n, inverse, mode, storage == 0, false, dev);
  const BluesteinTables t = tables<Real>(n, p.M, inverse);
  const std::vector<BluesteinKernel> kernels = bluestein_kernels(p);
  const kernel_function_t pre = function_of(kernels[0], dev);
  const kernel_function_t mul = function_of(kernels[1], dev);
  const kernel_function_t post = function_of(kernels[2], dev);

  // Bytes of one stored real number. Only 0 is special; any other storage code means the size of
  // Real.
  const std::size_t scalar = storage == 0 ? 2 : sizeof(Real);
  const std::size_t bins = static_cast<std::size_t>(n / 2 + 1) * 2 * scalar;
  const std::size_t reals = static_cast<std::size_t>(n) * scalar;
  const std::size_t complex_row = 2 * reals;
  // Mode 0 is complex to complex, mode 1 real to half spectrum, mode 2 half spectrum to real. For
  // n = 7 in float, a real row is 28 bytes and a half spectrum 4 * 2 * 4 = 32.
  const std::size_t in_row = mode == 0 ? complex_row : mode == 1 ? reals : bins;
  const std::size_t out_row = mode == 0 ? complex_row : mode == 1 ? bins : reals;
  // The scratch rows use Real even when the caller stores half, so the convolution runs at compute
  // precision.
  const std::size_t z_row = static_cast<std::size_t>(p.M) * 2 * sizeof(Real);
  const std::uint32_t out_len = static_cast<std::uint32_t>(mode == 1 ? n / 2 + 1 : n);
  const std::uint32_t gx_m = (static_cast<std::uint32_t>(p.M) + 255) / 256;
  const std::uint32_t gx_out = (out_len + 255) / 256;
  Real scale = static_cast<Real>(inverse ? 1.0 / static_cast<double>(n) : 1.0);
  devptr_t bch = t.chirp;
  devptr_t filt = t.spectrum;

  // The scratch block is sized for the largest chunk and reused: 100000 rows run as 65535 and then
  // 34465. Reuse works because the chunks follow one another on the same stream.
  const std::uint64_t chunk = std::min(rows, kStagedRows);
  DeviceBuffer z(device_acquire(z_row * chunk, stream), stream);
  devptr_t zp = z.p;
  for (std::uint64_t done = 0; done < rows;) {
    const std::uint64_t now = std::min(kStagedRows, rows - done);
    const auto gy = static_cast<std::uint32_t>(now);
    devptr_t cx = x + done * in_row;
    devptr_t cout = out + done * out_row;
    void* pre_args[] = {&cx, &zp, &bch};
    // Covers M points per row rather than n, since the following FFT reads the full length M.
    launch_checked(pre, gx_m, gy, 256, 0, pre_args, "wispen_bgpre", stream);
    // Transforms the scratch rows in place. The inner directions are fixed, forward here and
    // inverse after the product, whatever the caller's direction; that one is already in the chirp
    // and spectrum tables.
    fft_c2c_enqueue<Real>(zp, zp, now, p.M, false, false, device, stream, nullptr, false);
    void* mul_args[] = {&filt, &zp};
    launch_checked(mul, gx_m, gy, 256, 0, mul_args, "wispen_bgmul", stream);
    fft_c2c_enqueue<Real>(zp, zp, now, p.M, true, false, device, stream, nullptr, false);
    void* post_args[] = {&zp, &cout, &bch, &scale};
    // The grid spans only the output points: n, or n / 2 + 1 in mode 1. The rest of the M
    // convolution points are not needed.
    launch_checked(post, gx_out, gy, 256, 0, post_args, "wispen_bgpost", stream);
    done += now;
  }
}

template <typename Real>
void bluestein_fused_fft(devptr_t x, devptr_t out, std::uint64_t rows, int n, bool inverse,
                         int device, stream_t stream) {
  if (rows == 0) return;
  const device_handle_t dev = route_device(device);
  const BluesteinRoutePlan p = plan_bluestein<Real>(n, inverse, 0, false, true, dev);
  if (p.route == BluesteinRoute::kMultiKernel) {
    // Storage code 1 stands for full-precision storage here, for double as well as float, because
    // the callee compares it only with 0.
    bluestein_fft<Real>(x, out, rows, n, inverse, 0, device, stream, 1);
    return;
  }
  const std::size_t row = static_cast<std::size_t>(n) * 2 * sizeof(Real);
  launch_fused<Real>(p, dev, x, out, rows, row, row, stream);
}

// Exists for float only, since the plan keeps double real transforms on the staged route.
void bluestein_real_fft_f32(devptr_t x, devptr_t out, std::uint64_t rows, int n, bool inverse,
                            int device, stream_t stream) {
  if (rows == 0) return;
  const device_handle_t dev = route_device(device);
  const int mode = inverse ? 2 : 1;
  const BluesteinRoutePlan p = plan_bluestein<float>(n, inverse, mode, false, true, dev);
  if (p.route == BluesteinRoute::kMultiKernel) {
    bluestein_fft<float>(x, out, rows, n, inverse, mode, device, stream, 1);
    return;
  }
  const std::size_t reals = static_cast<std::size_t>(n) * sizeof(float);
  const std::size_t bins = static_cast<std::size_t>(n / 2 + 1) * 2 * sizeof(float);
  // The strides swap with the direction: forward reads n reals and writes n / 2 + 1 complex bins,
  // and inverse does the opposite.
  launch_fused<float>(p, dev, x, out, rows, inverse ? bins : reals, inverse ? reals : bins, stream);
}

template BluesteinRoutePlan plan_bluestein<double>(int, bool, int, bool, bool, device_handle_t);
template BluesteinRoutePlan plan_bluestein<float>(int, bool, int, bool, bool, device_handle_t);
template void bluestein_fft<double>(devptr_t, devptr_t, std::uint64_t, int, bool, int, int,
                                    stream_t, int);
template void bluestein_fft<float>(devptr_t, devptr_t, std::uint64_t, int, bool, int, int, stream_t,
                                   int);
template void bluestein_fused_fft<double>(devptr_t, devptr_t, std::uint64_t, int, bool, int,
                                          stream_t);
template void bluestein_fused_fft<float>(devptr_t, devptr_t, std::uint64_t, int, bool, int,
                                         stream_t);

}  // namespace wispen
