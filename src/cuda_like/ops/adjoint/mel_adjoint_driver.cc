// The mel gradient driver. Beyond the route choice it refuses, before any device call, what the
// kernels cannot serve: a bank of the wrong shape, powers other than 1 and 2 (the forward routes
// treat other powers differently, so no single gradient is right for them), frame counts the
// signal cannot have (the kernels read the signal of every frame), signals past the kernels'
// 32-bit indices, and a batch the fused launches or the finishing stage cannot take. The route
// test counts everything the fused kernel keeps in shared memory (work area, spectrum, band
// gradients), so a shape that fits only the staged route takes it.
#include "cuda_like/ops/adjoint/mel_adjoint_driver.h"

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

// Source position of the padded-gradient fill, as its error message names it.
constexpr int kMelAdjointFillLine = 350;
// Threads per block of the staged element-wise launches. The same number goes to both kernel
// generators and to the grid.x division, so the three must change together.
constexpr int kMelAdjointBlock = 256;
// Bounds the row chunks of the staged kernels, and also the batch itself wherever the batch is
// used directly as grid.y.
constexpr std::int64_t kMelAdjointMaxGridY = 65535;

template <typename Real>
constexpr Precision kMelAdjointPrec = sizeof(Real) == 8 ? Precision::kDouble : Precision::kFloat;

// Renders the bit pattern as a decimal integer for use in kernel keys. std::to_string on the
// double itself keeps six decimals, so 1e-10 and 1e-12 would both read 0.000000 and share one key.
// Here 1.0 gives 4607182418800017408.
std::string mel_adjoint_bits(double x) {
  std::int64_t bits = 0;
  std::memcpy(&bits, &x, sizeof bits);
  return std::to_string(bits);
}

// Rows of a staged element-wise kernel in chunks of at most 65535 (grid.y), the chunk's first
// row appended to the arguments.
void mel_adjoint_rows(kernel_function_t fn, std::int64_t rows, std::int32_t width, void** head,
                      int count, const char* name, stream_t stream) {
  // Rounds up so that a partly filled last block is still launched: a width of 80 gives 1 block,
  // 513 gives 3.
  const auto gx = static_cast<std::uint32_t>((width + kMelAdjointBlock - 1) / kMelAdjointBlock);
  // With 70000 rows the first pass launches 65535 rows from row 0 and the second 4465 rows from
  // row 65535. Zero rows launch nothing.
  for (std::int64_t row0 = 0; row0 < rows; row0 += kMelAdjointMaxGridY) {
    const auto gy = static_cast<std::uint32_t>(std::min(rows - row0, kMelAdjointMaxGridY));
    std::int64_t first = row0;
    // Room for at most eleven caller arguments plus the appended row. The callers here pass 10 and
    // 7. The array is refilled per chunk because its last slot points at that pass's own first
    // row.
    void* args[12];
    for (int i = 0; i < count; ++i) args[i] = head[i];
    args[count] = &first;
    launch_kernel(fn, gx, gy, kMelAdjointBlock, 0, args, name, stream);
  }
}

template <typename Real>
devptr_t mel_adjoint_window(const WindowArg& window, std::int32_t n_fft) {
  if constexpr (sizeof(Real) == 8) {
    return window_table_f64(window, n_fft);
  } else {
    return window_table_f32(window, n_fft);
  }
}

template <typename Real>
devptr_t mel_adjoint_twiddles(std::int32_t n_fft) {
  if constexpr (sizeof(Real) == 8) {
    return adjoint_twiddle_table_f64(n_fft);
  } else {
    return adjoint_twiddle_table_f32(n_fft);
  }
}

}  // namespace

// Runs the chain rule through device buffers instead of shared memory. The spectrum and the
// incoming gradient give one coefficient per row and band, these and the spectrum give n complex
// values per row, and the finishing stage turns those into gx. Each stage reads what the one
// before wrote, so all launches must stay on the one stream and in this order.
template <typename Real>
void mel_adjoint_coef(devptr_t g, devptr_t x, devptr_t gx, std::int64_t batch, std::int32_t n_mels,
                      std::int32_t frames, std::int64_t stride_batch, std::int64_t stride_bin,
                      std::int64_t stride_frame, const FramePlan& plan, std::int64_t length,
                      bool center, devptr_t win, const MelFilterbankTables& tables,
                      std::int32_t device, stream_t stream) {
  if (batch == 0) return;
  // The finishing stage's launches have the batch as grid.y: refused before anything runs.
  check_arg<std::runtime_error>(batch <= kMelAdjointMaxGridY,
                                "wispen_gwreal: batch exceeds grid.y limit");
  const device_handle_t dev = ensure_device(device);
  const int n = plan.n_fft;
  const std::int32_t nb = n / 2 + 1;
  const int kind = plan.output_kind;
  const bool db = kind == static_cast<int>(OutputKind::kDb);
  const int power = plan.power;
  const double eps = plan.eps;
  // Both staged kernels build their keys from these pieces. Every value the two generator
  // callbacks capture must appear here, directly or through a value it derives from (nb from n, db
  // from kind), or two different sources would answer to the same key.
  const std::string pieces = key_parts3(n, plan.hop, static_cast<int>(kMelAdjointPrec<Real>)) +
                             "_" + std::to_string(kind) + "_" + std::to_string(n_mels) + "_" +
                             mel_adjoint_bits(eps) + "_" + std::to_string(power);
  // One row per frame of each batch row. The 64-bit batch widens the product, which may exceed the
  // grid.y limit even though the batch does not; mel_adjoint_rows then splits it.
  const std::int64_t rows = batch * frames;

  DeviceBuffer spectrum(
      device_acquire(static_cast<std::size_t>(rows) * nb * 2 * sizeof(Real), stream), stream);
  // The chain rule needs the complex spectrum and not its magnitude or dB value, so a copy of the
  // plan asks for kind 0, with two reals per bin in the buffer. The caller's plan stays as it is
  // for the finishing stage.
  FramePlan forward = plan;
  forward.output_kind = 0;
  forward.two_for_one = (n % 2) != 0;
  const int io = static_cast<int>(kMelAdjointPrec<Real>);
  // The parity test must agree with the two_for_one flag set above: odd lengths set it and take
  // the real-input launch, even lengths clear it and take the pair launch.
  if (n % 2 != 0) {
    framed_rfft_launch<Real>(x, spectrum.p, batch, length, frames, forward, win, device, stream,
                             io);
  } else {
    framed_pair_fft_launch<Real>(x, spectrum.p, batch, length, frames, forward, win, device, stream,
                                 io);
  }

  DeviceBuffer coef(device_acquire(static_cast<std::size_t>(rows) * n_mels * sizeof(Real), stream),
                    stream);
  // The dB switch, power and eps are compiled into the source and are not launch arguments, so
  // another eps means another kernel and another key.
  const kernel_function_t coef_fn = get_function(
      "cmacoef_" + pieces, dev,
      [n_mels, nb, db, power, eps] {
        return codegen::gen_meladjcoef_kernel(n_mels, nb, kMelAdjointBlock, kMelAdjointPrec<Real>,
                                              kernel_dialect(), db, power, eps)
            .source;
      },
      "wispen_meladjcoef");
  {
    devptr_t gp = g, xs = spectrum.p, lo = tables.lo, off = tables.off, w = tables.w, cp = coef.p;
    std::int32_t nf = frames;
    std::int64_t sb = stride_batch, sk = stride_bin, st = stride_frame;
    void* args[] = {&gp, &xs, &lo, &off, &w, &cp, &nf, &sb, &sk, &st};
    // The count of 10 must match the array above, because the chunk's first row is written into
    // the slot right after it, as the kernel's eleventh argument.
    mel_adjoint_rows(coef_fn, rows, n_mels, args, 10, "wispen_meladjcoef", stream);
  }

  // Holds n complex values per row, not the n/2+1 of the spectrum, which is why the pack launch
  // below uses n as its width. With n = 400 that is two blocks of 256 threads per row.
  DeviceBuffer z(device_acquire(static_cast<std::size_t>(rows) * n * 2 * sizeof(Real), stream),
                 stream);
  const kernel_function_t pack_fn = get_function(
      "cmapack_" + pieces, dev,
      [n, n_mels, nb, power] {
        return codegen::gen_meladjpack_kernel(n, n_mels, nb, kMelAdjointBlock,
                                              kMelAdjointPrec<Real>, kernel_dialect(), power)
            .source;
      },
      "wispen_meladjpack");
  {
    devptr_t xs = spectrum.p, cp = coef.p, b0 = tables.b0, b1 = tables.b1, w0 = tables.w0,
             w1 = tables.w1, zp = z.p;
    void* args[] = {&xs, &cp, &b0, &b1, &w0, &w1, &zp};
    mel_adjoint_rows(pack_fn, rows, n, args, 7, "wispen_meladjpack", stream);
  }
  // The plan handed on is the caller's own, with its pad and deterministic flag, and not the
  // forward copy made for the spectrum.
  stft_adjoint_crop<Real>(z.p, gx, batch, length, frames, plan, center, win, device, stream);
}

// Works in a fixed order: argument checks, the empty-batch return, the plan, the tables, then the
// route. The fused route ends in two launches joined by the padded-domain buffer, which the first
// fills and the second folds onto the signal.
template <typename Real>
void mel_adjoint_core(devptr_t g, devptr_t x, devptr_t gx, std::int64_t batch, std::int32_t n_mels,
                      std::int32_t frames, std::int64_t stride_batch, std::int64_t stride_bin,
                      std::int64_t stride_frame, const FilterBankView& fb, std::int32_t n_fft,
                      std::int32_t hop, bool center, std::int64_t length, double power,
                      std::string_view output, double eps, const WindowArg& window, bool half,
                      std::int32_t device, stream_t stream) {
  // Decided at compile time, so the double instance accepts half and ignores it while the float
  // instance refuses it.
  if constexpr (sizeof(Real) != 8) {
    check_arg(!half, "adjoint: half gradients compute in f32; upcast the tensors");
  }
  const std::int32_t nb = n_fft / 2 + 1;
  check_arg(fb.rows == n_mels && fb.cols == nb,
            "mel_adjoint: filterbank shape must be (n_mels, n_fft/2+1)");
  // The exact comparison is intended: it lets through just the two values that the later cast to a
  // 32-bit integer keeps unchanged.
  check_arg(power == 1.0 || power == 2.0, "mel: power must be 1 or 2");
  // Centred framing extends the signal by half a window on each side, so n_fft = 400 gives a pad
  // of 200.
  const std::int32_t pad = center ? n_fft / 2 : 0;
  const std::int32_t count = padded_frame_count(length, n_fft, hop, pad, "mel");
  check_arg(batch >= 0, "mel_adjoint: batch must be non-negative");
  check_arg(frames >= 1 && frames <= count,
            "mel_adjoint: frames must be between 1 and the signal's frame count");
  const auto kind = static_cast<int>(codegen::parse_output_kind(output));
  check_arg(kind != static_cast<int>(OutputKind::kDb) || std::isfinite(eps),
            "mel_adjoint: eps must be finite");
  // Placed after the argument checks, so an empty batch with a bad power or output text is still
  // refused, and before the first device call.
  if (batch == 0) return;
  const device_handle_t dev = ensure_device(device);
  FramePlan plan = default_adjoint_plan(kMelAdjointPrec<Real>, n_fft, hop, frames, window);
  // The mode is read once and kept in the plan, so the key, the buffer size, the fill and the
  // generated kernels agree on one layout.
  plan.deterministic = deterministic_mode();
  plan.pad = pad;
  plan.n_mels = n_mels;
  plan.power = static_cast<std::int32_t>(power);
  plan.output_kind = kind;
  plan.eps = eps;
  // Tables first: a window array of the wrong length is refused before anything compiles.
  const devptr_t win = mel_adjoint_window<Real>(window, n_fft);
  const MelFilterbankTables& tables = filterbank_tables<Real>(fb, n_fft, false, device);
  // Tested ahead of the route choice because both routes hand the kernels two-band tables.
  check_arg(!tables.three_band_bins,
            "mel_adjoint: filterbank has a bin in three or more bands; at most two are supported");
  const std::uint64_t work = static_cast<std::uint64_t>(n_fft) +
                             static_cast<std::uint64_t>(std::max(rader_scratch_elems(n_fft), 0));
  // The work area and spectrum are complex and count twice, the band gradients are real. With
  // n_fft = 512, no Rader scratch, 80 bands and float this is (80 + 2 * (512 + 257)) * 4 = 6472
  // bytes.
  const std::uint64_t shared =
      (static_cast<std::uint64_t>(n_mels) + 2 * (work + static_cast<std::uint64_t>(nb))) *
      sizeof(Real);
  if (needs_bluestein(n_fft) || shared > static_cast<std::uint64_t>(max_shared_per_block(dev))) {
    mel_adjoint_coef<Real>(g, x, gx, batch, n_mels, frames, stride_batch, stride_bin, stride_frame,
                           plan, length, center, win, tables, device, stream);
    return;
  }
  check_arg<std::runtime_error>(batch <= kMelAdjointMaxGridY,
                                "mel_adjoint: batch exceeds grid.y limit");
  // The fused kernel gets no pad, eps, power or band count at launch; they reach it through the
  // plan, so the key must carry them. Both lookups below use this key and differ by function name.
  const std::string key =
      "adj_mel_" + key_parts3(n_fft, hop, static_cast<int>(kMelAdjointPrec<Real>)) + "_" +
      std::to_string(plan.window_mode) + "_" + std::to_string(kind) + "_" + std::to_string(n_mels) +
      "_" + std::to_string(pad) + "_" + mel_adjoint_bits(eps) + "_" + std::to_string(plan.power) +
      "_" + std::to_string(plan.deterministic ? 1 : 0) + "_d" + std::to_string(device);
  devptr_t twg = mel_adjoint_twiddles<Real>(n_fft);
  const kernel_function_t fn = get_function(
      key, dev, [&plan] { return codegen::gen_mel_adjoint_kernel(plan, kernel_dialect()).source; },
      "mel_adjoint");
  const kernel_function_t crop = get_function(
      key, dev,
      [&plan] { return codegen::gen_stft_adjoint_crop_kernel(plan, kernel_dialect()).source; },
      "stft_adjoint_crop");
  // The cast comes before the multiplication to keep the product in 64 bits. Five frames at hop
  // 160 and n_fft 400 span 4 * 160 + 400 = 1040 samples.
  std::int64_t out_len = static_cast<std::int64_t>(frames - 1) * hop + n_fft;
  // The deterministic layout gives each frame n_fft samples of its own, while the other lets
  // overlapping frames share out_len samples. For five frames of 400 at hop 160 that is 2000
  // against 1040 per batch row.
  const std::int64_t raw_elems =
      (plan.deterministic ? static_cast<std::int64_t>(frames) * n_fft : out_len) * batch;
  const std::size_t raw_bytes = static_cast<std::size_t>(raw_elems) * sizeof(Real);
  DeviceBuffer graw(device_acquire(raw_bytes, stream), stream);
  // Overlapping frames add into the shared layout, so it has to start at zero. Zero bytes are 0.0
  // in both float widths, and the fill precedes the kernel on the same stream.
  if (!plan.deterministic) {
    check_gpu_result(memsetD8Async(graw.p, 0, raw_bytes, stream), kAdjointSource,
                     kMelAdjointFillLine,
                     "memsetD8Async(graw.p, 0, raw_elems * esz, (stream_t)stream)", nullptr);
  }
  check_shared_limit(shared, dev, "mel_adjoint: n_fft");
  {
    devptr_t gp = g, xp = x, raw = graw.p, wp = win, lo = tables.lo, off = tables.off, w = tables.w,
             b0 = tables.b0, b1 = tables.b1, w0 = tables.w0, w1 = tables.w1;
    std::int32_t nf = frames;
    auto L = static_cast<std::int32_t>(length);
    std::int64_t sb = stride_batch, sk = stride_bin, st = stride_frame;
    // The pointers are untyped, so the compiler checks neither order nor width. Both must match
    // the parameter list of the generated kernel, including the 32-bit nf and L among 64-bit
    // neighbours.
    void* args[] = {&gp, &xp, &raw, &wp, &lo, &off,     &w,  &b0, &b1,
                    &w0, &w1, &twg, &nf, &L,  &out_len, &sb, &sk, &st};
    // The shared size requested is the very number the route test compared with the device limit.
    // If the kernel starts to keep more in shared memory, that formula has to grow with it.
    launch_kernel(fn, static_cast<std::uint32_t>(frames), static_cast<std::uint32_t>(batch),
                  static_cast<std::uint32_t>(codegen::gradient_frame_threads(n_fft)),
                  static_cast<std::uint32_t>(shared), args, "mel_adjoint", stream);
  }
  {
    devptr_t src = graw.p, out = gx;
    auto L = static_cast<std::int32_t>(length);
    std::int32_t p = pad, nf = frames;
    std::int64_t full = out_len;
    void* args[] = {&src, &out, &L, &p, &nf, &full};
    // One thread per signal sample, with the block count rounded up: 16000 samples need 63 blocks.
    // This launch must follow the gradient kernel on the stream, since it reads what that kernel
    // wrote.
    launch_kernel(crop, static_cast<std::uint32_t>((length + 255) / 256),
                  static_cast<std::uint32_t>(batch), 256, 0, args, "stft_adjoint_crop", stream);
  }
}

// The template bodies live in this source file, so the inline wrappers of the header can link only
// against the instances made here. A changed signature has to be changed in this list too.
#define WISPEN_MEL_ADJOINT_INSTANCES(Real)                                                       \
  template void mel_adjoint_core<Real>(devptr_t, devptr_t, devptr_t, std::int64_t, std::int32_t, \
                                       std::int32_t, std::int64_t, std::int64_t, std::int64_t,   \
                                       const FilterBankView&, std::int32_t, std::int32_t, bool,  \
                                       std::int64_t, double, std::string_view, double,           \
                                       const WindowArg&, bool, std::int32_t, stream_t);          \
  template void mel_adjoint_coef<Real>(devptr_t, devptr_t, devptr_t, std::int64_t, std::int32_t, \
                                       std::int32_t, std::int64_t, std::int64_t, std::int64_t,   \
                                       const FramePlan&, std::int64_t, bool, devptr_t,           \
                                       const MelFilterbankTables&, std::int32_t, stream_t);
WISPEN_MEL_ADJOINT_INSTANCES(double)
WISPEN_MEL_ADJOINT_INSTANCES(float)
#undef WISPEN_MEL_ADJOINT_INSTANCES

}  // namespace wispen
