// The framed mel routes. The frames kernel's key is the framed STFT's, so both operations share
// one compiled text; its batch check runs before the frame buffer is taken.
#include "cuda_like/ops/mel/framed_mel_routes.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "codegen/kernels/framed/frames_kernel.h"
#include "codegen/kernels/framed/melred_kernel.h"
#include "codegen/kernels/framed/rsplit_kernel.h"
#include "codegen/kernels/framed/smode_kernel.h"
#include "common/checks.h"
#include "cuda_like/ops/fft/fft_c2c_driver.h"
#include "cuda_like/ops/fft/rfft_driver.h"
#include "cuda_like/ops/real_precision.h"
#include "cuda_like/ops/stft/framed_stft_routes.h"
#include "cuda_like/ops/twiddle_tables.h"
#include "cuda_like/tables.h"
#include "kernel_dialect.h"

namespace wispen {
namespace {

// "<n_fft>_<hop>_<kp>_<io>" of the bin and band kernels' keys.
template <typename Real>
std::string base_key(const FramePlan& plan, int io) {
  // With n_fft 400 and hop 160 the key starts "400_160_". The last part is 0 for half-precision
  // input and output, otherwise the compute precision's code, whatever non-zero value io has.
  return std::to_string(plan.n_fft) + "_" + std::to_string(plan.hop) + "_" +
         std::to_string(kPrecisionCode<Real>) + "_" +
         std::to_string(io != 0 ? kPrecisionCode<Real> : 0);
}

// Runs one block per frame, on a grid of frames by batch, and returns the buffer that owns the
// result. Row b * frames + f is the layout the later stages count on when they treat batch and
// frames as one row count.
template <typename Real>
DeviceBuffer launch_frames(devptr_t x, std::int64_t batch, std::int64_t length, int frames,
                           const FramePlan& plan, devptr_t win, device_handle_t dev,
                           stream_t stream, int io) {
  const std::string key = "cfsframes_" + framed_key_common(plan, kPrecisionCode<Real>, io);
  const kernel_function_t fn = get_function(
      key, dev,
      [&] {
        return codegen::gen_frames_kernel(plan.n_fft, plan.hop, plan.pad, kFramedTpf,
                                          compute_precision<Real>(), kernel_dialect(), io)
            .source;
      },
      "wispen_frames");
  // Here batch itself is grid.y and is not split, unlike the row counts of the later stages, so
  // the limit has to be enforced. Doing it at this point means a refused call takes no buffer and
  // launches nothing.
  check_arg<std::runtime_error>(batch <= 65535, "wispen_frames: batch exceeds grid.y limit");
  const std::uint64_t rows = static_cast<std::uint64_t>(batch) * static_cast<std::uint64_t>(frames);
  // Sized in Real even when x is half precision: n_fft 400 with 200 rows of float takes 400 * 200
  // * 4 = 320000 bytes.
  DeviceBuffer buf(
      device_acquire(static_cast<std::size_t>(plan.n_fft) * rows * sizeof(Real), stream), stream);
  devptr_t p = buf.p;
  int nframes = frames;
  int len = static_cast<int>(length);
  // The array holds addresses of locals, so these must stay alive until launch_kernel returns, and
  // their order and types form the kernel's parameter list. The window is an argument too, which
  // is why its content needs no place in the key.
  void* args[] = {&x, &p, &win, &nframes, &len};
  launch_kernel(fn, static_cast<std::uint32_t>(frames), static_cast<std::uint32_t>(batch),
                kFramedTpf, 0, args, "wispen_frames", stream);
  return buf;
}

// The bin kernel over `rows` rows in chunks of at most 65535 rows.
void launch_bins(kernel_function_t fn, const char* name, devptr_t in, devptr_t pow, devptr_t tw,
                 bool with_tw, std::uint64_t rows, std::size_t in_row, std::size_t pow_row,
                 int n_fft, stream_t stream) {
  // The bin count n_fft/2 + 1 divided by the block's threads, rounded up. With 256 threads, n_fft
  // 512 has 257 bins and (256 + 256) / 256 gives 2 blocks; dropping the rounding would leave the
  // last bin out.
  const auto gx = static_cast<std::uint32_t>((n_fft / 2 + kFramedTpf) / kFramedTpf);
  // Rows are batch times frames and can pass the grid.y limit although batch does not: 100000 rows
  // run as 65535 and then 34465. Zero rows launch nothing.
  for (std::uint64_t r0 = 0; r0 < rows; r0 += kFramedChunkRows) {
    const std::uint64_t chunk = std::min(rows - r0, kFramedChunkRows);
    // The row sizes are in bytes because device addresses are advanced as plain integers. The host
    // moves both addresses here, so the kernel counts its rows from 0 in every chunk.
    devptr_t pin = in + r0 * in_row;
    devptr_t pout = pow + r0 * pow_row;
    int nrows = static_cast<int>(chunk);
    // The two kernels differ in one parameter, so the twiddle slot must be absent, not just zero,
    // when with_tw is false; otherwise the row count would be read from the wrong place.
    void* with[] = {&pin, &pout, &tw, &nrows};
    void* without[] = {&pin, &pout, &nrows};
    launch_kernel(fn, gx, static_cast<std::uint32_t>(chunk), kFramedTpf, 0,
                  with_tw ? with : without, name, stream);
  }
}

// The band sums of every row, in chunks of at most 65535 rows (the kernel adds row0 itself).
template <typename Real>
void launch_melred(devptr_t pow, devptr_t out, std::uint64_t rows, const FramePlan& plan,
                   std::int32_t n_mels, devptr_t lo, devptr_t off, devptr_t w, device_handle_t dev,
                   stream_t stream, int io) {
  // In dB form eps is handed to the generator instead of being a launch argument, so its exact
  // bits go into the key. Without them, two calls with different eps would share one kernel.
  const bool db = plan.output_kind == 3;
  std::string key = "cmelred_" + base_key<Real>(plan, io) + "_" + std::to_string(n_mels);
  if (db) key += double_bits_hex(plan.eps) + "_db";
  const kernel_function_t fn = get_function(
      key, dev,
      [&] {
        return codegen::gen_melred_kernel(plan.n_fft / 2 + 1, n_mels, kFramedTpf,
                                          compute_precision<Real>(), kernel_dialect(), db, plan.eps,
                                          io)
            .source;
      },
      "wispen_melred");
  // Rounded up to whole blocks: 80 bands with 256 threads give 335 / 256 = 1.
  const auto gx = static_cast<std::uint32_t>((n_mels + kFramedTpf - 1) / kFramedTpf);
  for (std::uint64_t r0 = 0; r0 < rows; r0 += kFramedChunkRows) {
    const std::uint64_t chunk = std::min(rows - r0, kFramedChunkRows);
    // pow and out are passed unshifted, so the second chunk gets row0 = 65535. Advancing the
    // addresses as launch_bins does would count the offset twice.
    std::int64_t row0 = static_cast<std::int64_t>(r0);
    void* args[] = {&pow, &out, &lo, &off, &w, &row0};
    launch_kernel(fn, gx, static_cast<std::uint32_t>(chunk), kFramedTpf, 0, args, "wispen_melred",
                  stream);
  }
}

}  // namespace

// Data goes x, fbuf, spectra, pow, out. The stages are enqueued on one stream, and that order is
// what lets each read what the one before it wrote. The route itself works for any parity, since
// it transforms all n_fft real samples.
template <typename Real>
void framed_mel_rfft(devptr_t x, devptr_t out, std::int64_t batch, std::int64_t length,
                     std::int32_t frames, const FramePlan& plan, std::int32_t mode,
                     std::int32_t n_mels, devptr_t window, devptr_t lo, devptr_t off, devptr_t w,
                     std::int32_t device, stream_t stream, int io) {
  const device_handle_t dev = ensure_device(device);
  DeviceBuffer fbuf = launch_frames<Real>(x, batch, length, frames, plan, window, dev, stream, io);
  const std::uint64_t rows = static_cast<std::uint64_t>(batch) * static_cast<std::uint64_t>(frames);
  // Integer division covers odd lengths: n_fft 401 gives 201 bins. A spectrum value is a complex
  // pair, hence the factor 2 in the next buffer and in the input row size below.
  const std::size_t bins = static_cast<std::size_t>(plan.n_fft / 2 + 1);
  DeviceBuffer spectra(device_acquire(bins * rows * 2 * sizeof(Real), stream), stream);
  rfft_enqueue<Real>(fbuf.p, spectra.p, rows, plan.n_fft, false, false, device, stream, nullptr);
  const std::string key = "cfsmode_" + base_key<Real>(plan, io) + "_m" + std::to_string(mode);
  const kernel_function_t fn = get_function(
      key, dev,
      [&] {
        // Both precisions are the compute one because the bin values stay in a working buffer. The
        // change to the storage precision of out is left to the band kernel, which receives io.
        return codegen::gen_smode_kernel(plan.n_fft, kFramedTpf, compute_precision<Real>(),
                                         kernel_dialect(), static_cast<OutputKind>(mode),
                                         compute_precision<Real>(), plan.eps)
            .source;
      },
      "wispen_smode");
  DeviceBuffer pow(device_acquire(bins * rows * sizeof(Real), stream), stream);
  launch_bins(fn, "wispen_smode", spectra.p, pow.p, 0, false, rows, bins * 2 * sizeof(Real),
              bins * sizeof(Real), plan.n_fft, stream);
  launch_melred<Real>(pow.p, out, rows, plan, n_mels, lo, off, w, dev, stream, io);
}

// Needs an even n_fft: each frame of real samples is read in place as n_fft/2 complex values, so
// 400 floats become 200 pairs without a copy. The transform is half as long as in framed_mel_rfft,
// at the price of the split that follows.
template <typename Real>
void framed_mel_pair_fft(devptr_t x, devptr_t out, std::int64_t batch, std::int64_t length,
                         std::int32_t frames, const FramePlan& plan, std::int32_t mode,
                         std::int32_t n_mels, devptr_t window, devptr_t lo, devptr_t off,
                         devptr_t w, std::int32_t device, stream_t stream, int io) {
  const device_handle_t dev = ensure_device(device);
  DeviceBuffer fbuf = launch_frames<Real>(x, batch, length, frames, plan, window, dev, stream, io);
  const std::uint64_t rows = static_cast<std::uint64_t>(batch) * static_cast<std::uint64_t>(frames);
  const std::size_t half = static_cast<std::size_t>(plan.n_fft / 2);
  const std::size_t bins = half + 1;
  DeviceBuffer pairs(device_acquire(half * rows * 2 * sizeof(Real), stream), stream);
  fft_c2c_enqueue<Real>(fbuf.p, pairs.p, rows, plan.n_fft / 2, false, false, device, stream,
                        nullptr, false);
  const std::string key = "cmelsplit_" + base_key<Real>(plan, io) + "_m" + std::to_string(mode);
  const kernel_function_t fn = get_function(
      key, dev,
      [&] {
        return codegen::gen_rsplit_kernel(plan.n_fft, kFramedTpf, compute_precision<Real>(),
                                          kernel_dialect(), static_cast<OutputKind>(mode),
                                          compute_precision<Real>(), plan.eps)
            .source;
      },
      "wispen_rsplit");
  // The split combines the half-length spectrum with factors of the full length, so the table is
  // built for n_fft and not n_fft/2. Its precision follows Real, also when the storage is half.
  const devptr_t tw = sizeof(Real) == 8 ? fft_twiddle_table_f64(plan.n_fft, 0)
                                        : fft_twiddle_table_f32(plan.n_fft, 0);
  DeviceBuffer pow(device_acquire(bins * rows * sizeof(Real), stream), stream);
  // The input and output strides differ because the half-length spectrum has one value fewer than
  // the bins it yields. For n_fft 400 in float, a row is 200 * 8 = 1600 bytes in and 201 * 4 = 804
  // bytes out.
  launch_bins(fn, "wispen_rsplit", pairs.p, pow.p, tw, true, rows, half * 2 * sizeof(Real),
              bins * sizeof(Real), plan.n_fft, stream);
  launch_melred<Real>(pow.p, out, rows, plan, n_mels, lo, off, w, dev, stream, io);
}

// The template bodies are visible in this source file alone, so both precisions are instantiated
// here for callers that see just the declarations.
#define WISPEN_FRAMED_MEL(Real)                                                                   \
  template void framed_mel_rfft<Real>(devptr_t, devptr_t, std::int64_t, std::int64_t,             \
                                      std::int32_t, const FramePlan&, std::int32_t, std::int32_t, \
                                      devptr_t, devptr_t, devptr_t, devptr_t, std::int32_t,       \
                                      stream_t, int);                                             \
  template void framed_mel_pair_fft<Real>(devptr_t, devptr_t, std::int64_t, std::int64_t,         \
                                          std::int32_t, const FramePlan&, std::int32_t,           \
                                          std::int32_t, devptr_t, devptr_t, devptr_t, devptr_t,   \
                                          std::int32_t, stream_t, int);
WISPEN_FRAMED_MEL(double)
WISPEN_FRAMED_MEL(float)
#undef WISPEN_FRAMED_MEL

}  // namespace wispen
