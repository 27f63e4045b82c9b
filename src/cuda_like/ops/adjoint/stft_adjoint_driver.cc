// The STFT gradient driver. Beyond the route choice it refuses, before any device call, what
// the kernels cannot serve: frame counts the signal cannot have (the mode kernel reads the
// signal of every frame it is given), signals past the kernels' 32-bit indices, output texts
// without a chain rule, and a batch the fused launches cannot take (refused before the fill, so
// nothing is enqueued). The route test of the mode variant counts what its fused kernel really
// needs (the recomputed spectrum too), so a shape that fits only the FFT route takes it.
#include "cuda_like/ops/adjoint/stft_adjoint_driver.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "codegen/kernels/fft_radix_plan.h"
#include "codegen/kernels/gradient/gradient_kernels.h"
#include "codegen/output_kind.h"
#include "common/checks.h"
#include "cuda_like/deterministic.h"
#include "cuda_like/error_sources.h"
#include "cuda_like/ops/adjoint/stft_adjoint_finish.h"
#include "cuda_like/ops/adjoint/stft_adjoint_twiddles.h"
#include "cuda_like/ops/frame_counts.h"
#include "cuda_like/ops/kernel_keys.h"
#include "cuda_like/ops/stft/framed_stft_routes.h"
#include "cuda_like/routes.h"
#include "cuda_like/tables.h"
#include "kernel_dialect.h"

namespace wispen {
namespace {

// Source position of the padded-gradient fills, as their error messages name them.
constexpr int kPlainFillLine = 159;
constexpr int kModeFillLine = 220;
constexpr int kPackBlock = 256;
// Splits the rows of the pack and chain kernels into chunks, and caps the batch where it serves as
// grid.y without being split.
constexpr std::int64_t kAdjointMaxGridY = 65535;

template <typename Real>
constexpr bool kAdjointDouble = sizeof(Real) == 8;

template <typename Real>
constexpr Precision kAdjointPrec = kAdjointDouble<Real> ? Precision::kDouble : Precision::kFloat;

// The checks both variants share, in the order the callers see them; returns the pad.
template <typename Real>
std::int32_t check_adjoint_call(std::int64_t batch, std::int32_t bins, std::int32_t frames,
                                std::int32_t n_fft, std::int32_t hop, bool center,
                                std::int64_t length, bool half) {
  // Only the float instance contains this test. The double instance takes half without looking at
  // it.
  if constexpr (!kAdjointDouble<Real>) {
    check_arg(!half, "adjoint: half gradients compute in f32; upcast the tensors");
  }
  // Bins must be the half spectrum of a real signal, so n_fft = 512 needs 257. The mode variant
  // later sizes its shared memory from bins and relies on this equality.
  check_arg(static_cast<std::int64_t>(bins) == static_cast<std::int64_t>(n_fft) / 2 + 1,
            "stft_adjoint: bins must be n_fft/2+1");
  const std::int32_t pad = center ? n_fft / 2 : 0;
  // Comes before the batch and frame tests, so a signal or hop it refuses is reported first. Its
  // result is the upper bound for frames; a caller may pass fewer.
  const std::int32_t count = padded_frame_count(length, n_fft, hop, pad, "stft");
  check_arg(batch >= 0, "stft_adjoint: batch must be non-negative");
  check_arg(frames >= 1 && frames <= count,
            "stft_adjoint: frames must be between 1 and the signal's frame count");
  // Both callers use this value for the crop, so the pad that was checked is also the pad that is
  // launched.
  return pad;
}

// The table's element width has to follow Real, because the kernels receive it as a bare device
// address that carries no type.
template <typename Real>
devptr_t adjoint_window(const WindowArg& window, std::int32_t n_fft) {
  if constexpr (kAdjointDouble<Real>) {
    return window_table_f64(window, n_fft);
  } else {
    return window_table_f32(window, n_fft);
  }
}

template <typename Real>
devptr_t adjoint_twiddles(std::int32_t n_fft) {
  if constexpr (kAdjointDouble<Real>) {
    return adjoint_twiddle_table_f64(n_fft);
  } else {
    return adjoint_twiddle_table_f32(n_fft);
  }
}

// Complex elements of one frame's FFT work area with its Rader scratch (summed unsigned: the
// scratch count may be INT_MAX for lengths no block serves).
std::uint64_t work_area_elems(std::int32_t n_fft) {
  // Both terms are widened before the addition: INT_MAX plus any positive n_fft would overflow an
  // int. A negative scratch count is taken as 0, since the cast would otherwise turn it into a
  // huge number.
  return static_cast<std::uint64_t>(n_fft) +
         static_cast<std::uint64_t>(std::max(rader_scratch_elems(n_fft), 0));
}

// Both conditions are needed. A length that needs Bluestein's transform goes to the FFT route even
// when its bytes would fit.
bool fused_fits(std::uint64_t bytes, std::int32_t n_fft, device_handle_t dev) {
  return bytes <= static_cast<std::uint64_t>(max_shared_per_block(dev)) && !needs_bluestein(n_fft);
}

// Writes eps into a key by its exact bits. A plain decimal print rounds to six places, so two
// small values such as 1e-10 and 1e-12 would get the same key.
std::string signed_bits(double x) {
  std::int64_t bits = 0;
  std::memcpy(&bits, &x, sizeof bits);
  return std::to_string(bits);
}

// The padded-domain gradient block of the fused route, zero-filled for the overlap-add layout.
template <typename Real>
DeviceBuffer take_graw(std::int64_t batch, std::int32_t frames, const FramePlan& plan,
                       std::int64_t out_len, stream_t stream, int fill_line,
                       const char* fill_text) {
  // Sized per batch row: frames * n_fft when each frame keeps its own samples, out_len when
  // overlapping frames share them. Three frames of 512 at hop 128 take 1536 or 768 elements.
  const std::int64_t raw_elems =
      (plan.deterministic ? static_cast<std::int64_t>(frames) * plan.n_fft : out_len) * batch;
  const std::size_t bytes = static_cast<std::size_t>(raw_elems) * sizeof(Real);
  DeviceBuffer graw(device_acquire(bytes, stream), stream);
  // The shared samples are summed into, so they need a zero start. The fill is enqueued on the
  // stream the kernel will use, which places it before the kernel without a wait.
  if (!plan.deterministic) {
    check_gpu_result(memsetD8Async(graw.p, 0, bytes, stream), kAdjointSource, fill_line, fill_text,
                     nullptr);
  }
  // Ownership passes to the caller, which has to keep the buffer until both the gradient kernel
  // and the crop are launched.
  return graw;
}

// Folds the padded-domain gradient onto the signal for both fused variants. The pad is a launch
// argument here, so a crop kernel can serve any pad its key does not mention.
void launch_crop(kernel_function_t crop, devptr_t graw, devptr_t gx, std::int64_t batch,
                 std::int64_t length, std::int32_t pad, std::int32_t frames, std::int64_t out_len,
                 stream_t stream) {
  devptr_t src = graw, out = gx;
  auto L = static_cast<std::int32_t>(length);
  std::int32_t p = pad, nf = frames;
  std::int64_t full = out_len;
  void* args[] = {&src, &out, &L, &p, &nf, &full};
  // One thread per output sample in blocks of 256, rounded up: a length of 1000 gives 4 blocks.
  // Each batch row is one step of grid.y, so the batch must already be within the limit.
  launch_kernel(crop, static_cast<std::uint32_t>((length + 255) / 256),
                static_cast<std::uint32_t>(batch), 256, 0, args, "stft_adjoint_crop", stream);
}

// Row kernels of the FFT route over rows in chunks of at most 65535.
void launch_pack_rows(kernel_function_t fn, std::int64_t rows, std::int32_t n_fft,
                      void** args_without_row, int count, const char* name, stream_t stream) {
  // Rounds up to cover all n_fft elements of a row: 512 gives 2 blocks and 513 gives 3.
  const auto gx = static_cast<std::uint32_t>((n_fft + kPackBlock - 1) / kPackBlock);
  // The kernel sees only its position inside the chunk, so the chunk's first row goes along as the
  // last argument. For 65536 rows the second pass launches a single row with first = 65535.
  for (std::int64_t row0 = 0; row0 < rows; row0 += kAdjointMaxGridY) {
    const auto gy = static_cast<std::uint32_t>(std::min(rows - row0, kAdjointMaxGridY));
    std::int64_t first = row0;
    // Holds up to eight caller arguments and the row. The two callers pass 6 and 7, so a longer
    // argument list needs a larger array.
    void* args[9];
    for (int i = 0; i < count; ++i) args[i] = args_without_row[i];
    args[count] = &first;
    launch_kernel(fn, gx, gy, kPackBlock, 0, args, name, stream);
  }
}

}  // namespace

// Fills z with n complex values per row in one of two ways and then hands it to the finishing
// stage. Mode 0 packs the incoming gradient directly and never reads x. The other modes first
// recompute the signal's spectrum, because their derivative depends on it.
template <typename Real>
void stft_adjoint_pack(devptr_t g, devptr_t x, devptr_t gx, std::int64_t batch, std::int32_t frames,
                       std::int64_t stride_batch, std::int64_t stride_bin,
                       std::int64_t stride_frame, const FramePlan& plan, bool center,
                       std::int64_t length, int mode, double eps, devptr_t win, std::int32_t device,
                       stream_t stream) {
  if (batch == 0) return;
  // The finishing stage's launches have the batch as grid.y: refused before the pack runs.
  check_arg<std::runtime_error>(batch <= kAdjointMaxGridY,
                                "wispen_gwreal: batch exceeds grid.y limit");
  const device_handle_t dev = ensure_device(device);
  const int n = plan.n_fft;
  const std::string pieces = key_parts3(n, plan.hop, static_cast<int>(kAdjointPrec<Real>));
  // Every frame of every batch row is a row of its own, so this can pass the grid.y limit while
  // the batch stays below it. launch_pack_rows does the splitting.
  const std::int64_t rows = batch * frames;
  DeviceBuffer z(device_acquire(static_cast<std::size_t>(rows) * n * 2 * sizeof(Real), stream),
                 stream);
  // These locals are declared ahead of the branch because both argument lists take their
  // addresses.
  devptr_t gp = g, zp = z.p;
  std::int32_t nf = frames;
  std::int64_t sb = stride_batch, sk = stride_bin, st = stride_frame;
  if (mode == 0) {
    const kernel_function_t pack = get_function(
        "cgadjpack_" + pieces, dev,
        [n] {
          return codegen::gen_gadjpack_kernel(n, kPackBlock, kAdjointPrec<Real>, kernel_dialect())
              .source;
        },
        "wispen_gadjpack");
    // The argument list has no signal and no spectrum, which is why the caller in
    // stft_adjoint_core can pass 0 for x.
    void* args[] = {&gp, &zp, &nf, &sb, &sk, &st};
    launch_pack_rows(pack, rows, n, args, 6, "wispen_gadjpack", stream);
  } else {
    // The copy asks for the plain complex spectrum whatever the mode, since the chain kernel
    // applies the mode itself. The original plan goes unchanged to the finishing stage.
    FramePlan forward = plan;
    forward.output_kind = 0;
    forward.two_for_one = (n % 2) != 0;
    const std::int32_t nb = n / 2 + 1;
    DeviceBuffer spectrum(
        device_acquire(static_cast<std::size_t>(rows) * nb * 2 * sizeof(Real), stream), stream);
    const int io = static_cast<int>(kAdjointPrec<Real>);
    // Must follow the same parity as two_for_one above: odd lengths use the real-input launch,
    // even lengths the pair launch.
    if (n % 2 != 0) {
      framed_rfft_launch<Real>(x, spectrum.p, batch, length, frames, forward, win, device, stream,
                               io);
    } else {
      framed_pair_fft_launch<Real>(x, spectrum.p, batch, length, frames, forward, win, device,
                                   stream, io);
    }
    std::string key = "cgchain_" + pieces + "_m" + std::to_string(mode);
    // Only dB kernels are keyed by eps, so magnitude and power calls with different eps values
    // share a kernel. That holds as long as the generator lets eps affect the source in mode 3
    // alone.
    if (mode == 3) key += "_e" + double_bits_hex(eps);
    const kernel_function_t chain = get_function(
        key, dev,
        [n, mode, eps] {
          return codegen::gen_gchain_kernel(n, kPackBlock, kAdjointPrec<Real>, kernel_dialect(),
                                            static_cast<OutputKind>(mode), eps)
              .source;
        },
        "wispen_gchain");
    devptr_t xs = spectrum.p;
    void* args[] = {&gp, &xs, &zp, &nf, &sb, &sk, &st};
    // The spectrum buffer goes out of scope at the end of this branch, after its last reader is
    // enqueued. z is declared outside because the finishing stage still has to read it.
    launch_pack_rows(chain, rows, n, args, 7, "wispen_gchain", stream);
  }
  stft_adjoint_crop<Real>(z.p, gx, batch, length, frames, plan, center, win, device, stream);
}

// Takes no signal: the STFT is linear, so its gradient depends on the incoming gradient, the
// window and the frame layout but not on x. Otherwise it follows the same steps as the mode
// variant, with a smaller shared memory need.
template <typename Real>
void stft_adjoint_core(devptr_t g, devptr_t gx, std::int64_t batch, std::int32_t bins,
                       std::int32_t frames, std::int64_t stride_batch, std::int64_t stride_bin,
                       std::int64_t stride_frame, std::int32_t n_fft, std::int32_t hop, bool center,
                       std::int64_t length, const WindowArg& window, bool half, std::int32_t device,
                       stream_t stream) {
  const std::int32_t pad =
      check_adjoint_call<Real>(batch, bins, frames, n_fft, hop, center, length, half);
  // An empty batch has passed the argument checks by now but touches no device.
  if (batch == 0) return;
  const device_handle_t dev = ensure_device(device);
  FramePlan plan = default_adjoint_plan(kAdjointPrec<Real>, n_fft, hop, frames, window);
  plan.deterministic = deterministic_mode();
  // Only the complex work area is kept in shared memory here. With n_fft = 512, no Rader scratch
  // and float it is 512 * 2 * 4 = 4096 bytes.
  const std::uint64_t shared = work_area_elems(n_fft) * 2 * sizeof(Real);
  if (!fused_fits(shared, n_fft, dev)) {
    // The FFT route gets a copy with the pad set. The fused plan stays without it, and the fused
    // key leaves the pad out, because there the pad is given to the crop at launch.
    FramePlan route = plan;
    route.pad = pad;
    const devptr_t win = adjoint_window<Real>(window, n_fft);
    stft_adjoint_pack<Real>(g, 0, gx, batch, frames, stride_batch, stride_bin, stride_frame, route,
                            center, length, 0, 0.0, win, device, stream);
    return;
  }
  check_arg<std::runtime_error>(batch <= kAdjointMaxGridY,
                                "stft_adjoint: batch exceeds grid.y limit");
  // The window's values arrive as a table argument, so the key names just the window mode. The
  // deterministic flag belongs here because it changes the memory layout both kernels work on.
  const std::string key =
      "adj_stft_" + key_parts3(n_fft, hop, static_cast<int>(kAdjointPrec<Real>)) + "_" +
      std::to_string(plan.window_mode) + "_" + std::to_string(plan.deterministic ? 1 : 0) + "_d" +
      std::to_string(device);
  // Tables first: a window array of the wrong length is refused before anything compiles.
  devptr_t win = adjoint_window<Real>(window, n_fft);
  devptr_t twg = adjoint_twiddles<Real>(n_fft);
  const kernel_function_t fn = get_function(
      key, dev, [&plan] { return codegen::gen_stft_adjoint_kernel(plan, kernel_dialect()).source; },
      "stft_adjoint");
  const kernel_function_t crop = get_function(
      key, dev,
      [&plan] { return codegen::gen_stft_adjoint_crop_kernel(plan, kernel_dialect()).source; },
      "stft_adjoint_crop");
  // Length of the padded domain the frames cover, computed in 64 bits because the cast precedes
  // the product. Frames beyond the given count add nothing to it.
  std::int64_t out_len = static_cast<std::int64_t>(frames - 1) * hop + n_fft;
  DeviceBuffer graw =
      take_graw<Real>(batch, frames, plan, out_len, stream, kPlainFillLine,
                      "memsetD8Async(graw.p, 0, raw_elems * esz, (stream_t)stream)");
  check_shared_limit(shared, dev, "stft_adjoint: n_fft");
  {
    devptr_t gp = g, raw = graw.p;
    std::int32_t nf = frames;
    std::int64_t sb = stride_batch, sk = stride_bin, st = stride_frame;
    // The order and width of each entry must match the generated kernel's parameters, as nothing
    // checks untyped pointers. The addresses are of host variables, so win and twg are kept as
    // locals.
    void* args[] = {&gp, &raw, &win, &twg, &nf, &out_len, &sb, &sk, &st};
    launch_kernel(fn, static_cast<std::uint32_t>(frames), static_cast<std::uint32_t>(batch),
                  static_cast<std::uint32_t>(codegen::gradient_frame_threads(n_fft)),
                  static_cast<std::uint32_t>(shared), args, "stft_adjoint", stream);
  }
  launch_crop(crop, graw.p, gx, batch, length, pad, frames, out_len, stream);
}

// Gradient through magnitude, power or dB. These are not linear in the spectrum, so unlike
// stft_adjoint_core it takes the signal and has the kernels recompute each frame's spectrum before
// applying the chain rule.
template <typename Real>
void stft_adjoint_mode_core(devptr_t g, devptr_t x, devptr_t gx, std::int64_t batch,
                            std::int32_t bins, std::int32_t frames, std::int64_t stride_batch,
                            std::int64_t stride_bin, std::int64_t stride_frame, std::int32_t n_fft,
                            std::int32_t hop, bool center, std::int64_t length,
                            std::string_view output, double eps, const WindowArg& window, bool half,
                            std::int32_t device, stream_t stream) {
  const std::int32_t pad =
      check_adjoint_call<Real>(batch, bins, frames, n_fft, hop, center, length, half);
  const auto kind = static_cast<int>(codegen::parse_output_kind(output));
  // Kinds 1 to 3 are the three texts named in the message. The number is later passed on as the
  // mode of stft_adjoint_pack, where 0 would select the path that ignores the signal.
  check_arg(kind >= 1 && kind <= 3,
            "stft_adjoint: output must be 'magnitude', 'power' or 'db', got '" +
                std::string(output) + "'");
  // A non-finite eps is refused for dB alone; with magnitude or power it passes this check.
  check_arg(kind != 3 || std::isfinite(eps), "stft_adjoint: eps must be finite");
  if (batch == 0) return;
  const device_handle_t dev = ensure_device(device);
  FramePlan plan = default_adjoint_plan(kAdjointPrec<Real>, n_fft, hop, frames, window);
  plan.deterministic = deterministic_mode();
  plan.pad = pad;
  plan.output_kind = kind;
  plan.eps = eps;
  // Adds the recomputed half spectrum to the work area. For n_fft = 512 without Rader scratch in
  // float that is (512 + 257) * 2 * 4 = 6152 bytes, so a device limit between 4096 and 6152 would
  // split the two variants onto different routes.
  const std::uint64_t shared =
      (work_area_elems(n_fft) + static_cast<std::uint64_t>(bins)) * 2 * sizeof(Real);
  if (!fused_fits(shared, n_fft, dev)) {
    const devptr_t win = adjoint_window<Real>(window, n_fft);
    stft_adjoint_pack<Real>(g, x, gx, batch, frames, stride_batch, stride_bin, stride_frame, plan,
                            center, length, kind, eps, win, device, stream);
    return;
  }
  check_arg<std::runtime_error>(batch <= kAdjointMaxGridY,
                                "stft_adjoint_mode: batch exceeds grid.y limit");
  // The mode kernel has no pad, kind or eps among its launch arguments. They come from the plan
  // and are fixed in the source, so each must be part of the key, unlike in the plain variant.
  const std::string key =
      "adj_stft_mode_" + key_parts3(n_fft, hop, static_cast<int>(kAdjointPrec<Real>)) + "_" +
      key_parts3(plan.window_mode, kind, pad) + "_" + signed_bits(eps) + "_" +
      std::to_string(plan.deterministic ? 1 : 0) + "_d" + std::to_string(device);
  devptr_t win = adjoint_window<Real>(window, n_fft);
  devptr_t twg = adjoint_twiddles<Real>(n_fft);
  const kernel_function_t fn = get_function(
      key, dev,
      [&plan] { return codegen::gen_stft_adjoint_mode_kernel(plan, kernel_dialect()).source; },
      "stft_adjoint_mode");
  // Looked up under the mode key but by its own function name. Both lookups happen before the
  // buffer is taken and filled, so a failed build leaves no fill on the stream.
  const kernel_function_t crop = get_function(
      key, dev,
      [&plan] { return codegen::gen_stft_adjoint_crop_kernel(plan, kernel_dialect()).source; },
      "stft_adjoint_crop");
  std::int64_t out_len = static_cast<std::int64_t>(frames - 1) * hop + n_fft;
  DeviceBuffer graw =
      take_graw<Real>(batch, frames, plan, out_len, stream, kModeFillLine,
                      "memsetD8Async(graw.p, 0, raw_elems * esz, (stream_t)stream)");
  check_shared_limit(shared, dev, "stft_adjoint: n_fft");
  {
    devptr_t gp = g, xp = x, raw = graw.p;
    std::int32_t nf = frames;
    auto L = static_cast<std::int32_t>(length);
    std::int64_t sb = stride_batch, sk = stride_bin, st = stride_frame;
    // Differs from the plain variant by the signal address and its length L, which the kernel
    // needs to read the frames again. L fits 32 bits because longer signals were refused earlier.
    void* args[] = {&gp, &xp, &raw, &win, &twg, &nf, &L, &out_len, &sb, &sk, &st};
    // One block handles one frame of one batch row, and its thread count comes from the
    // generator's own helper so that it matches the source. The shared size is the one the route
    // test accepted.
    launch_kernel(fn, static_cast<std::uint32_t>(frames), static_cast<std::uint32_t>(batch),
                  static_cast<std::uint32_t>(codegen::gradient_frame_threads(n_fft)),
                  static_cast<std::uint32_t>(shared), args, "stft_adjoint_mode", stream);
  }
  // Must come after the gradient launch on the same stream, since it reads the finished
  // padded-domain gradient and writes gx.
  launch_crop(crop, graw.p, gx, batch, length, pad, frames, out_len, stream);
}

// Explicit instances let other source files link against these templates, whose bodies are only
// here. Each signature has to be kept equal to its definition above.
#define WISPEN_STFT_ADJOINT_INSTANCES(Real)                                                       \
  template void stft_adjoint_core<Real>(devptr_t, devptr_t, std::int64_t, std::int32_t,           \
                                        std::int32_t, std::int64_t, std::int64_t, std::int64_t,   \
                                        std::int32_t, std::int32_t, bool, std::int64_t,           \
                                        const WindowArg&, bool, std::int32_t, stream_t);          \
  template void stft_adjoint_mode_core<Real>(                                                     \
      devptr_t, devptr_t, devptr_t, std::int64_t, std::int32_t, std::int32_t, std::int64_t,       \
      std::int64_t, std::int64_t, std::int32_t, std::int32_t, bool, std::int64_t,                 \
      std::string_view, double, const WindowArg&, bool, std::int32_t, stream_t);                  \
  template void stft_adjoint_pack<Real>(devptr_t, devptr_t, devptr_t, std::int64_t, std::int32_t, \
                                        std::int64_t, std::int64_t, std::int64_t,                 \
                                        const FramePlan&, bool, std::int64_t, int, double,        \
                                        devptr_t, std::int32_t, stream_t);
WISPEN_STFT_ADJOINT_INSTANCES(double)
WISPEN_STFT_ADJOINT_INSTANCES(float)
#undef WISPEN_STFT_ADJOINT_INSTANCES

}  // namespace wispen
