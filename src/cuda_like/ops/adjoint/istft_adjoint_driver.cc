/*
 * Turns the gradient of a reconstructed signal into the gradient of its one-sided spectrum by
 * enqueuing GPU kernels on the caller's stream. The core entry point validates its arguments,
 * builds a frame plan and a window table, then picks a route by the device's shared memory. Both
 * routes begin with the same envelope-dividing kernel, which fills a padded scratch gradient; one
 * then finishes each frame inside a single block, while the other goes through a frame matrix, a
 * batched real FFT and an edge-rule pass. Each stage reads what the previous one wrote, so the
 * launches must stay in this order on one stream.
 */
#include "cuda_like/ops/adjoint/istft_adjoint_driver.h"

#include <algorithm>
#include <complex>
#include <limits>
#include <stdexcept>
#include <string>

#include "codegen/kernels/fft_radix_plan.h"
#include "codegen/kernels/gradient/gradient_kernels.h"
#include "common/checks.h"
#include "cuda_like/ops/adjoint/stft_adjoint_twiddles.h"
#include "cuda_like/ops/fft/rfft_driver.h"
#include "cuda_like/ops/frame_counts.h"
#include "cuda_like/ops/istft/istft_driver.h"
#include "cuda_like/ops/kernel_keys.h"
#include "cuda_like/routes.h"
#include "cuda_like/tables.h"
#include "kernel_dialect.h"

namespace wispen {
namespace {

// Serves both as the chunk size of the row kernels and as the hard cap on batch, because the pre
// kernel and the fused kernel put the batch on grid y without chunking.
constexpr std::int64_t kIadjMaxGridY = 65535;
constexpr std::int64_t kIadjMaxInt = std::numeric_limits<std::int32_t>::max();
// Threads per block of the element-wise and row kernels.
constexpr int kIadjRowBlock = 256;

template <typename Real>
constexpr Precision kIadjPrec = sizeof(Real) == 8 ? Precision::kDouble : Precision::kFloat;

// Launches a row kernel over rows 0 .. rows-1 in chunks of at most 65535 rows (grid y), each
// chunk's first row passed as the last argument `row0`, which args must point at.
void iadj_launch_rows(kernel_function_t fn, std::int64_t rows, std::int32_t row_length, void** args,
                      std::int64_t& row0, const char* name, stream_t stream) {
  // Rounds up so that a partial block still covers the tail: a row of 257 values takes 2 blocks of
  // 256 threads.
  const auto gx = static_cast<std::uint32_t>((row_length + kIadjRowBlock - 1) / kIadjRowBlock);
  // The loop counter is the caller's own variable, whose address already sits in args, so
  // advancing it changes what the next launch passes. A local counter would make every chunk
  // process the first rows again. With 70000 rows the launches are row0 = 0 with 65535 rows, then
  // row0 = 65535 with 4465.
  for (row0 = 0; row0 < rows; row0 += kIadjMaxGridY) {
    const auto gy = static_cast<std::uint32_t>(std::min(rows - row0, kIadjMaxGridY));
    launch_kernel(fn, gx, gy, kIadjRowBlock, 0, args, name, stream);
  }
}

// istft_adjoint_pre from gy into g: one thread per padded position, grid y the batch.
void iadj_launch_pre(kernel_function_t fn, devptr_t gy, devptr_t g, devptr_t win,
                     std::int64_t batch, std::int32_t length, std::int32_t pad, std::int32_t frames,
                     std::int64_t out_len, stream_t stream) {
  // The launch takes addresses of arguments, so each value gets a local of the exact width the
  // kernel expects. The order in args has to match the generated kernel's parameter list.
  devptr_t src = gy, dst = g, w = win;
  std::int32_t L = length, p = pad, nf = frames;
  std::int64_t ol = out_len;
  void* args[] = {&src, &dst, &w, &L, &p, &nf, &ol};
  // The whole batch goes on grid y in one launch, so callers must have limited it to 65535
  // beforehand.
  launch_kernel(fn, static_cast<std::uint32_t>((out_len + kIadjRowBlock - 1) / kIadjRowBlock),
                static_cast<std::uint32_t>(batch), kIadjRowBlock, 0, args, "istft_adjoint_pre",
                stream);
}

// Widening before the multiplication keeps a large frames · hop from overflowing 32 bits. For 5
// frames, hop 128 and n_fft 512 the result is 4 · 128 + 512 = 1024.
std::int64_t iadj_out_len(std::int32_t frames, std::int32_t hop, std::int32_t n_fft) {
  return static_cast<std::int64_t>(frames - 1) * hop + n_fft;
}

}  // namespace

// The frame count is left out of the key because both kernels receive it as a launch argument.
std::string istft_adjoint_fused_key(std::int32_t n_fft, std::int32_t hop, int prec, int window_mode,
                                    int device) {
  return "adj_istft_" + key_parts4(n_fft, hop, prec, window_mode) + "_d" + key_part1(device);
}

bool istft_adjoint_fused_fits(std::int32_t n_fft, std::size_t complex_bytes, int shared_limit) {
  // The Rader scratch may be INT_MAX: summed unsigned.
  const std::uint64_t need =
      (static_cast<std::uint64_t>(n_fft) + static_cast<std::uint64_t>(rader_scratch_elems(n_fft))) *
      complex_bytes;
  // A negative limit is clamped to 0 first; cast directly to unsigned it would become huge and let
  // every size through. As an example, 512 double-precision complex values without scratch need
  // 512 · 16 = 8192 bytes.
  return need <= static_cast<std::uint64_t>(std::max(shared_limit, 0)) && !needs_bluestein(n_fft);
}

template <typename Real>
void istft_adjoint_fft(devptr_t gy, devptr_t gz, std::int64_t batch, std::int64_t length,
                       std::int32_t n_fft, std::int32_t hop, bool center, std::int32_t frames,
                       const FramePlan& plan, devptr_t win, std::int32_t device, stream_t stream) {
  const device_handle_t dev = ensure_device(device);
  // These parts, each with its own prefix, key the three kernels obtained here, so another size,
  // hop, precision or window mode gets separate entries.
  const std::string pieces = key_parts4(n_fft, hop, static_cast<int>(plan.prec), plan.window_mode);
  const std::int32_t pad = center ? n_fft / 2 : 0;
  const std::int64_t out_len = iadj_out_len(frames, hop, n_fft);
  const std::int64_t rows = batch * frames;
  const std::int32_t bins = n_fft / 2 + 1;

  const kernel_function_t pre = get_function(
      "ciapre_" + pieces, dev,
      [&] { return codegen::gen_istft_adjoint_pre_kernel(plan, kernel_dialect()).source; },
      "istft_adjoint_pre");
  // Left uninitialised, since the pre kernel writes every element before the gather reads any.
  DeviceBuffer g(device_acquire(static_cast<std::size_t>(batch * out_len) * sizeof(Real), stream),
                 stream);
  iadj_launch_pre(pre, gy, g.p, win, batch, static_cast<std::int32_t>(length), pad, frames, out_len,
                  stream);

  const kernel_function_t gather = get_function(
      "ciagather_" + pieces, dev,
      [&] {
        return codegen::gen_giadjgather_kernel(n_fft, kIadjRowBlock, kIadjPrec<Real>,
                                               kernel_dialect())
            .source;
      },
      "wispen_giadjgather");
  // Holds one full row of n_fft samples per frame, so overlapping frames duplicate samples. The
  // cast comes first to keep the byte count in 64 bits.
  DeviceBuffer fr(device_acquire(static_cast<std::size_t>(rows) * n_fft * sizeof(Real), stream),
                  stream);
  {
    devptr_t src = g.p, dst = fr.p, w = win;
    std::int32_t nf = frames, hv = hop;
    std::int64_t ol = out_len, row0 = 0;
    void* args[] = {&src, &dst, &w, &nf, &hv, &ol, &row0};
    iadj_launch_rows(gather, rows, n_fft, args, row0, "wispen_giadjgather", stream);
  }

  // The raw transform lands in its own buffer, because the edge rule still has to be applied on
  // the way to gz.
  DeviceBuffer spec(
      device_acquire(static_cast<std::size_t>(rows) * bins * sizeof(std::complex<Real>), stream),
      stream);
  rfft_enqueue<Real>(fr.p, spec.p, static_cast<std::uint64_t>(rows), n_fft, false, false, device,
                     stream, nullptr);

  const kernel_function_t store = get_function(
      "ciastore_" + pieces, dev,
      [&] {
        return codegen::gen_giadjstore_kernel(n_fft, kIadjRowBlock, kIadjPrec<Real>,
                                              kernel_dialect())
            .source;
      },
      "wispen_giadjstore");
  // Row (b, t) of the spectrum maps to the same row of gz. For n_fft 8 there are 5 bins: 0 and 4
  // keep their real part, 1 to 3 are doubled. For n_fft 7 there are 4, and only bin 0 is an edge.
  devptr_t src = spec.p, dst = gz;
  std::int64_t row0 = 0;
  void* args[] = {&src, &dst, &row0};
  iadj_launch_rows(store, rows, bins, args, row0, "wispen_giadjstore", stream);
}

template <typename Real>
void istft_adjoint_core(devptr_t gy, devptr_t gz, std::int64_t batch, std::int64_t length,
                        std::int32_t n_fft, std::int32_t hop, bool center, std::int32_t frames,
                        const WindowArg& window, bool half, std::int32_t device, stream_t stream) {
  using Cplx = std::complex<Real>;
  // Only the float instance looks at the flag; the double instance ignores it.
  if constexpr (sizeof(Real) == 4) {
    check_arg(!half, "adjoint: half gradients compute in f32; upcast the tensors");
  }
  check_arg(batch >= 0, "istft_adjoint: batch must be non-negative");
  // The adjoint exists where the inverse does: the same window, hop and frame checks.
  istft_check_arguments<Real>(n_fft / 2 + 1, frames, n_fft, hop, window);
  // Computed after the inverse's checks, which guarantee at least one frame and a hop in range.
  // With centering, n_fft 512, hop 128 and 5 frames, pad is 256, out_len is 1024 and an open
  // length becomes 1024 - 512 = 512.
  const std::int32_t pad = center ? n_fft / 2 : 0;
  const std::int64_t out_len = iadj_out_len(frames, hop, n_fft);
  // The kernels index signal and padded positions with 32-bit counts.
  check_arg(length <= kIadjMaxInt && out_len <= kIadjMaxInt, "istft_adjoint: signal too long");
  // A length the caller leaves open is the inverse's default output length.
  const std::int64_t L = length > 0 ? length : out_len - 2 * pad;
  const device_handle_t dev = ensure_device(device);
  // Placed after the argument checks, so invalid arguments are refused even for an empty batch.
  if (batch == 0) return;
  // Refused before any kernel, table or block, so a refused call enqueues nothing; both routes
  // start with this kernel.
  check_arg<std::runtime_error>(batch <= kIadjMaxGridY,
                                "istft_adjoint_pre: batch exceeds grid.y limit");

  const FramePlan plan = default_adjoint_plan(kIadjPrec<Real>, n_fft, hop, frames, window);
  const devptr_t win = window_table<Real>(window, n_fft);
  // The route depends on the device as well as on n_fft, so the same call may take different
  // routes on different devices.
  if (!istft_adjoint_fused_fits(n_fft, sizeof(Cplx), max_shared_per_block(dev))) {
    istft_adjoint_fft<Real>(gy, gz, batch, L, n_fft, hop, center, frames, plan, win, device,
                            stream);
    return;
  }

  // One key serves both kernels, which are told apart by the function name given to get_function.
  const std::string key =
      istft_adjoint_fused_key(n_fft, hop, static_cast<int>(plan.prec), plan.window_mode, device);
  const kernel_function_t pre = get_function(
      key, dev,
      [&] { return codegen::gen_istft_adjoint_pre_kernel(plan, kernel_dialect()).source; },
      "istft_adjoint_pre");
  // Both kernels are obtained before the first launch, so a failure to build this one leaves no
  // half-finished work on the stream.
  const kernel_function_t frame_fn = get_function(
      key, dev, [&] { return codegen::gen_istft_adjoint_kernel(plan, kernel_dialect()).source; },
      "istft_adjoint");
  const devptr_t twg =
      sizeof(Real) == 8 ? adjoint_twiddle_table_f64(n_fft) : adjoint_twiddle_table_f32(n_fft);
  // The route test has made this pass; it guards before anything is enqueued.
  const std::uint64_t shared =
      (static_cast<std::uint64_t>(n_fft) + static_cast<std::uint64_t>(rader_scratch_elems(n_fft))) *
      sizeof(Cplx);
  check_shared_limit(shared, dev, "istft_adjoint: n_fft");
  // Not zero-filled: the pre kernel writes every element.
  DeviceBuffer g(device_acquire(static_cast<std::size_t>(batch * out_len) * sizeof(Real), stream),
                 stream);
  iadj_launch_pre(pre, gy, g.p, win, batch, static_cast<std::int32_t>(L), pad, frames, out_len,
                  stream);
  devptr_t src = g.p, dst = gz, w = win, tw = twg;
  std::int32_t nf = frames;
  std::int64_t ol = out_len;
  void* args[] = {&src, &dst, &w, &tw, &nf, &ol};
  // One block handles one frame, with frames on grid x and the batch on grid y. The thread count
  // follows n_fft between 32 and 256: 16 gives 32, 100 gives 100, 2048 gives 256. The shared byte
  // count sizes the block's work area for the frame and its Rader scratch.
  launch_kernel(frame_fn, static_cast<std::uint32_t>(frames), static_cast<std::uint32_t>(batch),
                static_cast<std::uint32_t>(std::min(256, std::max(32, n_fft))),
                static_cast<std::uint32_t>(shared), args, "istft_adjoint", stream);
}

// The header only declares the templates, so its f64 and f32 wrappers link against these
// instantiations.
template void istft_adjoint_core<double>(devptr_t, devptr_t, std::int64_t, std::int64_t,
                                         std::int32_t, std::int32_t, bool, std::int32_t,
                                         const WindowArg&, bool, std::int32_t, stream_t);
template void istft_adjoint_core<float>(devptr_t, devptr_t, std::int64_t, std::int64_t,
                                        std::int32_t, std::int32_t, bool, std::int32_t,
                                        const WindowArg&, bool, std::int32_t, stream_t);
template void istft_adjoint_fft<double>(devptr_t, devptr_t, std::int64_t, std::int64_t,
                                        std::int32_t, std::int32_t, bool, std::int32_t,
                                        const FramePlan&, devptr_t, std::int32_t, stream_t);
template void istft_adjoint_fft<float>(devptr_t, devptr_t, std::int64_t, std::int64_t, std::int32_t,
                                       std::int32_t, bool, std::int32_t, const FramePlan&, devptr_t,
                                       std::int32_t, stream_t);

}  // namespace wispen
