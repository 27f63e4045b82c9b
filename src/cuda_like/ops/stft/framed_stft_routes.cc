// The framed STFT routes. The batch check of the frames kernel runs before its frame buffer is
// taken, so a refused batch allocates nothing (a batch past the grid limit times many frames
// could otherwise fail as an out-of-memory error instead of the grid message).
#include "cuda_like/ops/stft/framed_stft_routes.h"

#include <algorithm>
#include <stdexcept>

#include "codegen/kernels/framed/frames_kernel.h"
#include "codegen/kernels/framed/rsplit_kernel.h"
#include "codegen/kernels/framed/smode_kernel.h"
#include "common/checks.h"
#include "cuda_like/ops/fft/fft_c2c_driver.h"
#include "cuda_like/ops/fft/rfft_driver.h"
#include "cuda_like/ops/kernel_keys.h"
#include "cuda_like/ops/real_precision.h"
#include "cuda_like/ops/twiddle_tables.h"
#include "cuda_like/tables.h"
#include "kernel_dialect.h"

namespace wispen {
namespace {

// Maps every non-zero io to the precision code, so io values that mean full-precision output share
// one key. Zero stays zero and stands for half storage.
int normalised_io(int io, int prec_code) {
  return io != 0 ? prec_code : 0;
}

// eps enters the key for output kind 3 alone. Plans of other kinds that differ just in eps
// therefore share one epilogue kernel.
std::string db_part(const FramePlan& plan) {
  return plan.output_kind == 3 ? "_e" + double_bits_hex(plan.eps) : std::string();
}

// Looks up the frames kernel, checks the batch, takes the frame buffer and launches the frames
// kernel; returns the frame buffer.
template <typename Real>
DeviceBuffer launch_frames(devptr_t y, std::int64_t batch, std::int64_t sig_len, int n_frames,
                           const FramePlan& plan, devptr_t win, device_handle_t dev,
                           stream_t stream, int io) {
  // The output kind is left out because the frames generator does not receive it, so routes with
  // different outputs can reuse this kernel.
  const std::string key = "cfsframes_" + framed_key_common(plan, kPrecisionCode<Real>, io);
  const kernel_function_t fn = get_function(
      key, dev,
      [&] {
        return codegen::gen_frames_kernel(plan.n_fft, plan.hop, plan.pad, kFramedTpf,
                                          compute_precision<Real>(), kernel_dialect(), io)
            .source;
      },
      "wispen_frames");
  check_arg<std::runtime_error>(batch <= 65535, "wispen_frames: batch exceeds grid.y limit");
  // Widened before the product: 65535 rows of 40000 frames are 2621400000, which no longer fits a
  // signed 32-bit int.
  const std::uint64_t rows =
      static_cast<std::uint64_t>(batch) * static_cast<std::uint64_t>(n_frames);
  // Room for n_fft Real values per frame, for example 4096 bytes for n_fft = 1024 in float. The
  // caller receives ownership and must keep the buffer until it has enqueued the transform that
  // reads it.
  DeviceBuffer frames(
      device_acquire(static_cast<std::size_t>(plan.n_fft) * rows * sizeof(Real), stream), stream);
  devptr_t frames_p = frames.p;
  int nframes = n_frames;
  int len = static_cast<int>(sig_len);
  void* args[] = {&y, &frames_p, &win, &nframes, &len};
  // One block per frame on grid x and per signal on grid y, with no shared memory.
  launch_kernel(fn, static_cast<std::uint32_t>(n_frames), static_cast<std::uint32_t>(batch),
                kFramedTpf, 0, args, "wispen_frames", stream);
  return frames;
}

// The epilogue over `rows` rows in chunks of at most 65535, each launch advancing both pointers
// by the rows before it.
void launch_epilogue(kernel_function_t fn, const char* name, devptr_t in, devptr_t out, devptr_t tw,
                     bool with_tw, std::uint64_t rows, std::size_t in_row, std::size_t out_row,
                     int n_fft, stream_t stream) {
  // Blocks needed to give each of the n_fft/2 + 1 bins a thread, rounded up. With n_fft = 1024
  // and, say, 256 threads per block, 513 bins need (513 + 255) / 256 = 3 blocks.
  const auto gx = static_cast<std::uint32_t>((n_fft / 2 + 1 + kFramedTpf - 1) / kFramedTpf);
  // Zero rows enqueue nothing. The subtraction inside cannot wrap, though the values are unsigned,
  // because off is below rows there.
  for (std::uint64_t off = 0; off < rows; off += kFramedChunkRows) {
    const std::uint64_t chunk = std::min(rows - off, kFramedChunkRows);
    devptr_t pin = in + off * in_row;
    devptr_t pout = out + off * out_row;
    int nrows = static_cast<int>(chunk);
    // Two argument lists, since the kernels differ in their parameters: the one without twiddles
    // must not get a table address in the place of its row count.
    void* with[] = {&pin, &pout, &tw, &nrows};
    void* without[] = {&pin, &pout, &nrows};
    launch_kernel(fn, gx, static_cast<std::uint32_t>(chunk), kFramedTpf, 0,
                  with_tw ? with : without, name, stream);
  }
}

// Two values per bin for output kind 0 and one for the others, at 2 bytes each when io is 0. For
// n_fft = 1024, kind 0 in full float takes 4·2·513 = 4104 bytes per row, and a one-value kind in
// half takes 2·513 = 1026.
std::size_t out_row_bytes(const FramePlan& plan, std::size_t real_bytes, int io) {
  const std::size_t e = io != 0 ? real_bytes : 2;
  return e * (plan.output_kind == 0 ? 2 : 1) * static_cast<std::size_t>(plan.n_fft / 2 + 1);
}

}  // namespace

// The part shared by the frames, smode and rsplit keys. Their prefixes keep kernels with equal
// parameters apart, so a new kernel kind needs a prefix of its own.
std::string framed_key_common(const FramePlan& plan, int prec_code, int io) {
  return key_parts4(plan.n_fft, plan.hop, plan.pad, prec_code) + "_" +
         std::to_string(normalised_io(io, prec_code));
}

// Runs three stages on one stream: windowed frames, a real transform of length n_fft, then an
// epilogue that turns the spectra into the requested output. The stages depend on being enqueued
// in this order, as each reads the buffer the previous one fills. Both intermediate buffers stay
// in scope until the last launch is enqueued.
template <typename Real>
void framed_rfft_launch(devptr_t y, devptr_t out, std::int64_t batch, std::int64_t sig_len,
                        int n_frames, const FramePlan& plan, devptr_t win, int device,
                        stream_t stream, int io) {
  const device_handle_t dev = ensure_device(device);
  DeviceBuffer frames =
      launch_frames<Real>(y, batch, sig_len, n_frames, plan, win, dev, stream, io);
  const std::uint64_t rows =
      static_cast<std::uint64_t>(batch) * static_cast<std::uint64_t>(n_frames);
  const std::size_t bins = static_cast<std::size_t>(plan.n_fft / 2 + 1);
  // A real transform of n_fft values yields n_fft/2 + 1 complex bins, stored as two Real values
  // each: 513 bins or 4104 bytes per row for n_fft = 1024 in float.
  DeviceBuffer spectra(device_acquire(bins * rows * 2 * sizeof(Real), stream), stream);
  rfft_enqueue<Real>(frames.p, spectra.p, rows, plan.n_fft, false, false, device, stream, nullptr);
  // Output kind and eps are added because the generator builds them into the epilogue; the common
  // part alone would mix up kernels for different outputs.
  const std::string key = "cfsmode_" + framed_key_common(plan, kPrecisionCode<Real>, io) + "_m" +
                          std::to_string(plan.output_kind) + db_part(plan);
  const kernel_function_t fn = get_function(
      key, dev,
      [&] {
        return codegen::gen_smode_kernel(
                   plan.n_fft, kFramedTpf, compute_precision<Real>(), kernel_dialect(),
                   static_cast<OutputKind>(plan.output_kind),
                   io != 0 ? compute_precision<Real>() : Precision::kHalf, plan.eps)
            .source;
      },
      "wispen_smode");
  // This epilogue takes no twiddles, so 0 is passed for the table and with_tw = false keeps it out
  // of the arguments.
  launch_epilogue(fn, "wispen_smode", spectra.p, out, 0, false, rows, bins * 2 * sizeof(Real),
                  out_row_bytes(plan, sizeof(Real), io), plan.n_fft, stream);
}

// Gets the same kind of output from a complex transform of half the length. The n_fft real values
// of a frame are read in place as n_fft/2 complex ones, even samples as real parts and odd samples
// as imaginary parts, so n_fft must be even. The epilogue then separates the two interleaved
// halves and combines them into n_fft/2 + 1 bins.
template <typename Real>
void framed_pair_fft_launch(devptr_t y, devptr_t out, std::int64_t batch, std::int64_t sig_len,
                            int n_frames, const FramePlan& plan, devptr_t win, int device,
                            stream_t stream, int io) {
  const device_handle_t dev = ensure_device(device);
  DeviceBuffer frames =
      launch_frames<Real>(y, batch, sig_len, n_frames, plan, win, dev, stream, io);
  const std::uint64_t rows =
      static_cast<std::uint64_t>(batch) * static_cast<std::uint64_t>(n_frames);
  const std::size_t half = static_cast<std::size_t>(plan.n_fft / 2);
  // Holds n_fft/2 complex values per row, one fewer than the final bins; the epilogue derives the
  // extra bin from the packed spectrum.
  DeviceBuffer pairs(device_acquire(half * rows * 2 * sizeof(Real), stream), stream);
  fft_c2c_enqueue<Real>(frames.p, pairs.p, rows, plan.n_fft / 2, false, false, device, stream,
                        nullptr, false);
  const std::string key = "cfssplit_" + framed_key_common(plan, kPrecisionCode<Real>, io) + "_m" +
                          std::to_string(plan.output_kind) + db_part(plan);
  const kernel_function_t fn = get_function(
      key, dev,
      [&] {
        return codegen::gen_rsplit_kernel(
                   plan.n_fft, kFramedTpf, compute_precision<Real>(), kernel_dialect(),
                   static_cast<OutputKind>(plan.output_kind),
                   io != 0 ? compute_precision<Real>() : Precision::kHalf, plan.eps)
            .source;
      },
      "wispen_rsplit");
  // Made for the full n_fft, not for the half length just transformed, because joining the even
  // and odd halves uses the rotation factors of the full transform.
  const devptr_t tw = sizeof(Real) == 8 ? fft_twiddle_table_f64(plan.n_fft, 0)
                                        : fft_twiddle_table_f32(plan.n_fft, 0);
  // The input stride differs from the real-transform route: 512·2·4 = 4096 bytes for n_fft = 1024
  // in float, against 4104 there. The output stride is the same in both.
  launch_epilogue(fn, "wispen_rsplit", pairs.p, out, tw, true, rows, half * 2 * sizeof(Real),
                  out_row_bytes(plan, sizeof(Real), io), plan.n_fft, stream);
}

// Just these double and float instances can be linked from other sources, as the template bodies
// are defined here.
template void framed_rfft_launch<double>(devptr_t, devptr_t, std::int64_t, std::int64_t, int,
                                         const FramePlan&, devptr_t, int, stream_t, int);
template void framed_rfft_launch<float>(devptr_t, devptr_t, std::int64_t, std::int64_t, int,
                                        const FramePlan&, devptr_t, int, stream_t, int);
template void framed_pair_fft_launch<double>(devptr_t, devptr_t, std::int64_t, std::int64_t, int,
                                             const FramePlan&, devptr_t, int, stream_t, int);
template void framed_pair_fft_launch<float>(devptr_t, devptr_t, std::int64_t, std::int64_t, int,
                                            const FramePlan&, devptr_t, int, stream_t, int);

}  // namespace wispen
