/*
 * Runs the inverse STFT as four stages on one stream, each reading what the stage before it wrote.
 * The spectrum rows are first gathered or folded into a contiguous block, an inverse FFT turns
 * them into real frames of n_fft samples, the window is multiplied in, and the frames are summed
 * and normalized into y. The odd and even entry points differ in the first two stages and share
 * the last two through window_and_normalize. A row is one frame of one batch entry, so both work
 * on batch times frames rows.
 */
#include "cuda_like/ops/istft/istft_fft_routes.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "codegen/kernels/framed/istft_normalize_kernel.h"
#include "codegen/kernels/framed/wscale_kernel.h"
#include "codegen/kernels/framed/zgather_kernel.h"
#include "codegen/kernels/framed/zpack_kernel.h"
#include "common/checks.h"
#include "cuda_like/ops/fft/fft_c2c_driver.h"
#include "cuda_like/ops/fft/rfft_driver.h"
#include "cuda_like/ops/frame_counts.h"
#include "cuda_like/ops/grid_limits.h"
#include "cuda_like/ops/kernel_keys.h"
#include "cuda_like/ops/real_precision.h"
#include "cuda_like/ops/twiddle_tables.h"
#include "kernel_dialect.h"

namespace wispen {
namespace {

constexpr int kRouteBlock = kIstftRouteBlock;

void launch_rows(std::int64_t rows, const SpectrumRowLaunch& l, bool with_tw, const char* name) {
  // Rounds up so that a partly filled last block still covers the tail: 513 bins with blocks of
  // 256 threads need 3 blocks, 512 packed values need 2.
  const auto gx = static_cast<std::uint32_t>((l.row_length + static_cast<int>(l.block) - 1) /
                                             static_cast<int>(l.block));
  // Rows are the grid's y extent, so more than kMaxGridY of them take several launches. With 70000
  // rows the second launch has first = 65535 and covers 4465 rows; the addresses are not advanced,
  // so the kernel depends on first to find its rows.
  for (std::int64_t row0 = 0; row0 < rows; row0 += kMaxGridY) {
    const auto gy = static_cast<std::uint32_t>(std::min(rows - row0, kMaxGridY));
    devptr_t z = l.z, dst = l.dst, tw = l.tw;
    std::int32_t frames = l.frames;
    std::int64_t sb = l.sb, sk = l.sk, st = l.st, first = row0;
    // The launch matches arguments by position. The pack form has tw in third place, so passing
    // the wrong array would shift every later parameter.
    void* gather_args[] = {&z, &dst, &frames, &sb, &sk, &st, &first};
    void* pack_args[] = {&z, &dst, &tw, &frames, &sb, &sk, &st, &first};
    launch_kernel(l.fn, gx, gy, l.block, 0, with_tw ? pack_args : gather_args, name, l.stream);
  }
}

// The key base of the route's kernels: n_fft, hop, compute and storage precision codes.
std::string route_key_base(const FramePlan& plan, int s) {
  // For n_fft 1024, hop 256, precision code 2 and half storage this gives "1024_256_2_0".
  return key_parts3(plan.n_fft, plan.hop, static_cast<int>(plan.prec)) + "_" + key_part1(s);
}

// wscale over the frames, then istft_normalize in its raw-frame form into y.
template <typename Real>
void window_and_normalize(devptr_t frames_buf, devptr_t y, std::int64_t batch, std::int32_t frames,
                          const FramePlan& plan, bool center, std::int64_t length, devptr_t win,
                          device_handle_t dev, const std::string& base, stream_t stream) {
  const int n = plan.n_fft;
  const kernel_function_t wscale = get_function(
      "ciwscale_" + base, dev,
      [&] {
        return codegen::gen_wscale_kernel(n, kRouteBlock, compute_precision<Real>(),
                                          kernel_dialect())
            .source;
      },
      "wispen_wscale");
  {
    // The grid is frames by batch, one block column per frame and batch entry, and the samples are
    // overwritten in place. The normalize launch below reads the same buffer, so it has to be
    // enqueued after this one.
    devptr_t f = frames_buf, w = win;
    std::int32_t nf = frames;
    void* args[] = {&f, &w, &nf};
    launch_kernel(wscale, static_cast<std::uint32_t>(frames), static_cast<std::uint32_t>(batch),
                  kRouteBlock, 0, args, "wispen_wscale", stream);
  }
  // Length of the overlapped signal before trimming: 5 frames with hop 256 and n_fft 1024 span 4 *
  // 256 + 1024 = 2048 samples. Widening frames - 1 first keeps the product from overflowing 32
  // bits. With center, the output starts n / 2 samples into that span.
  const std::int64_t full = static_cast<std::int64_t>(frames - 1) * plan.hop + n;
  const std::int32_t pad = center ? n / 2 : 0;
  const auto L =
      static_cast<std::int32_t>(istft_output_length(frames, n, plan.hop, center, length));
  // These routes hold whole frames, so the normalize kernel must be generated in the form that
  // sums stored frames, whatever flag the caller's plan carries. The flag is set on a copy and is
  // the same for every kernel built here, which is why the key below can leave it out; window_mode
  // varies and is part of the key.
  FramePlan raw = plan;
  raw.deterministic = true;
  const kernel_function_t norm = get_function(
      "cinorm_" + base + "_" + key_part1(plan.window_mode), dev,
      [&] { return codegen::gen_istft_normalize_kernel(raw, kernel_dialect()).source; },
      "istft_normalize");
  devptr_t f = frames_buf, out = y, w = win;
  std::int32_t Li = L, padi = pad, nf = frames;
  std::int64_t out_len = full;
  void* args[] = {&f, &out, &w, &Li, &padi, &nf, &out_len};
  launch_kernel(norm, static_cast<std::uint32_t>((L + kRouteBlock - 1) / kRouteBlock),
                static_cast<std::uint32_t>(batch), kRouteBlock, 0, args, "istft_normalize", stream);
}

// batch is the y extent of the wscale and normalize grids, which are launched once and not split
// like the rows, so a larger batch has to be refused before the first stage is enqueued.
void check_route_batch(std::int64_t batch) {
  check_arg<std::runtime_error>(batch <= kMaxGridY, "wispen_wscale: batch exceeds grid.y limit");
}

// Only in_prec 0 selects half storage; any other value means the spectrum is stored in the compute
// precision of the plan.
int storage_code(int in_prec, const FramePlan& plan) {
  return in_prec == 0 ? 0 : static_cast<int>(plan.prec);
}

}  // namespace

void launch_zgather_rows(std::int64_t rows, const SpectrumRowLaunch& launch) {
  launch_rows(rows, launch, false, "wispen_zgather");
}

void launch_zpack_rows(std::int64_t rows, const SpectrumRowLaunch& launch) {
  launch_rows(rows, launch, true, "wispen_zpack");
}

template <typename Real>
void istft_fft_odd(devptr_t z, devptr_t y, std::int64_t batch, std::int32_t frames, std::int64_t sb,
                   std::int64_t sk, std::int64_t st, const FramePlan& plan, bool center,
                   std::int64_t length, devptr_t win, std::int32_t device, stream_t stream,
                   int in_prec) {
  // Checked before the device is touched, so a refused batch leaves no buffers or partial work
  // behind.
  check_route_batch(batch);
  const int s = storage_code(in_prec, plan);
  const device_handle_t dev = ensure_device(device);
  const int n = plan.n_fft;
  const int bins = n / 2 + 1;
  const std::int64_t rows = batch * frames;
  const std::string base = route_key_base(plan, s);
  const kernel_function_t gather = get_function(
      "cizgather_" + base, dev,
      [&] {
        return codegen::gen_zgather_kernel(n, kRouteBlock, compute_precision<Real>(),
                                           kernel_dialect(), s)
            .source;
      },
      "wispen_zgather");
  // Sized in the compute type even when the spectrum is stored as half pairs, because the FFT that
  // follows works in Real. Each row takes bins complex values, hence the factor 2.
  DeviceBuffer gathered(
      device_acquire(static_cast<std::size_t>(rows) * bins * 2 * sizeof(Real), stream), stream);
  // The block size stays at the struct's default of 256, which has to equal kRouteBlock, the size
  // the kernel was generated for.
  SpectrumRowLaunch l;
  l.fn = gather;
  l.z = z;
  l.dst = gathered.p;
  l.frames = frames;
  l.sb = sb;
  l.sk = sk;
  l.st = st;
  l.row_length = bins;
  l.stream = stream;
  launch_zgather_rows(rows, l);
  DeviceBuffer frames_buf(device_acquire(static_cast<std::size_t>(rows) * n * sizeof(Real), stream),
                          stream);
  // Turns each row of n / 2 + 1 bins into n real samples; for n = 1025 that is 513 complex values
  // in and 1025 reals out.
  rfft_enqueue<Real>(gathered.p, frames_buf.p, static_cast<std::uint64_t>(rows), n, true, false,
                     device, stream, nullptr);
  window_and_normalize<Real>(frames_buf.p, y, batch, frames, plan, center, length, win, dev, base,
                             stream);
}

template <typename Real>
void istft_fft_even(devptr_t z, devptr_t y, std::int64_t batch, std::int32_t frames,
                    std::int64_t sb, std::int64_t sk, std::int64_t st, const FramePlan& plan,
                    bool center, std::int64_t length, devptr_t win, std::int32_t device,
                    stream_t stream, int in_prec) {
  check_route_batch(batch);
  const int s = storage_code(in_prec, plan);
  const device_handle_t dev = ensure_device(device);
  const int n = plan.n_fft;
  const int half = n / 2;
  const std::int64_t rows = batch * frames;
  // The table is for length n although the FFT below has length n / 2, since folding a real
  // signal's spectrum into half its length uses the n-th roots of unity.
  devptr_t tw;
  if constexpr (sizeof(Real) == 8) {
    tw = fft_twiddle_table_f64(n, 0);
  } else {
    tw = fft_twiddle_table_f32(n, 0);
  }
  const std::string base = route_key_base(plan, s);
  const kernel_function_t pack = get_function(
      "cizpack_" + base, dev,
      [&] {
        return codegen::gen_zpack_kernel(n, kRouteBlock, compute_precision<Real>(),
                                         kernel_dialect(), s)
            .source;
      },
      "wispen_zpack");
  // The n / 2 + 1 input bins become n / 2 complex values, so a packed row is one complex value
  // shorter than a gathered one: 512 instead of 513 for n = 1024.
  DeviceBuffer packed(
      device_acquire(static_cast<std::size_t>(rows) * half * 2 * sizeof(Real), stream), stream);
  SpectrumRowLaunch l;
  l.fn = pack;
  l.z = z;
  l.dst = packed.p;
  l.tw = tw;
  l.frames = frames;
  l.sb = sb;
  l.sk = sk;
  l.st = st;
  l.row_length = half;
  l.stream = stream;
  launch_zpack_rows(rows, l);
  DeviceBuffer frames_buf(device_acquire(static_cast<std::size_t>(rows) * n * sizeof(Real), stream),
                          stream);
  // The half complex results of a row are already the frame: consecutive real and imaginary parts
  // are samples 2j and 2j + 1. The n reals therefore fill frames_buf exactly, and the window stage
  // can read them without an unpacking pass.
  fft_c2c_enqueue<Real>(packed.p, frames_buf.p, static_cast<std::uint64_t>(rows), half, true, false,
                        device, stream, nullptr, false);
  window_and_normalize<Real>(frames_buf.p, y, batch, frames, plan, center, length, win, dev, base,
                             stream);
}

// The templates are defined in this source file, so other translation units can link only against
// the two precisions instantiated here.
template void istft_fft_odd<double>(devptr_t, devptr_t, std::int64_t, std::int32_t, std::int64_t,
                                    std::int64_t, std::int64_t, const FramePlan&, bool,
                                    std::int64_t, devptr_t, std::int32_t, stream_t, int);
template void istft_fft_odd<float>(devptr_t, devptr_t, std::int64_t, std::int32_t, std::int64_t,
                                   std::int64_t, std::int64_t, const FramePlan&, bool, std::int64_t,
                                   devptr_t, std::int32_t, stream_t, int);
template void istft_fft_even<double>(devptr_t, devptr_t, std::int64_t, std::int32_t, std::int64_t,
                                     std::int64_t, std::int64_t, const FramePlan&, bool,
                                     std::int64_t, devptr_t, std::int32_t, stream_t, int);
template void istft_fft_even<float>(devptr_t, devptr_t, std::int64_t, std::int32_t, std::int64_t,
                                    std::int64_t, std::int64_t, const FramePlan&, bool,
                                    std::int64_t, devptr_t, std::int32_t, stream_t, int);

}  // namespace wispen
