/*
 * Queues one kernel launch for each feature or gradient, with a kernel chosen by precision code.
 * Every entry follows the same order: refuse bad arguments, select the device, fetch the kernel,
 * size the grid, return if it is empty, then pack the arguments and launch. A grid that is too
 * large is therefore reported only after the kernel has been fetched. The RMS and onset forward
 * passes and the onset gradient give each frame a block of its own, whereas the RMS gradient and
 * tonnetz pack many samples or rows into one block.
 */
#include "cuda_like/ops/features/frame_features.h"

#include <stdexcept>
#include <string>

#include "codegen/kernels/frame_features/frame_feature_kernels.h"
#include "common/checks.h"
#include "cuda_like/ops/grid_limits.h"
#include "kernel_dialect.h"

namespace wispen {
namespace {

// Taken from the kernel generator, so that the block size launched here and the one the kernel
// text is written for cannot drift apart.
constexpr std::uint32_t kFeatureBlock = codegen::kFrameFeatureBlock;

// Compute and storage precisions of a forward kernel; the gradients use the compute one.
Precision compute_of(std::int32_t prec) {
  // Code 0 computes in float although it stores half.
  return prec == 2 ? Precision::kDouble : Precision::kFloat;
}
// Code 0 gives half storage, 2 gives double, and other codes give float.
Precision storage_of(std::int32_t prec) {
  return prec == 0 ? Precision::kHalf : compute_of(prec);
}

void check_sizes(bool ok, const char* op) {
  check_arg<std::invalid_argument>(ok, std::string(op) + ": sizes must be non-negative");
}

// The grid of rows·cols blocks (both non-negative), refused in the checked launch's style
// where it passes the device's grid x limit instead of wrapping at 32 bits.
std::uint32_t grid_x(std::int64_t rows, std::int64_t cols, const char* name) {
  // Dividing the limit avoids a rows * cols product that could overflow 64 bits. With a limit of
  // 10 and 3 rows, 10 / 3 is 3, so 4 columns (12 blocks) are refused and 3 columns (9 blocks)
  // pass. The test for zero rows guards the division.
  if (rows != 0 && cols > kMaxGridX / rows) {
    throw std::runtime_error(std::string(name) + ": grid exceeds grid.x limit");
  }
  return static_cast<std::uint32_t>(rows * cols);
}

// Rounds up without first adding block - 1, which could overflow for n near the 64-bit maximum.
// Zero gives 0 and block + 1 gives 2.
std::int64_t blocks_of(std::int64_t n) {
  const auto block = static_cast<std::int64_t>(kFeatureBlock);
  return n / block + (n % block != 0 ? 1 : 0);
}

}  // namespace

void check_rms_framing(std::int64_t batch, std::int64_t length, std::int64_t frames,
                       std::int32_t frame_length, std::int32_t hop, bool center, bool adjoint) {
  const std::string op = adjoint ? "rms adjoint" : "rms";
  check_sizes(batch >= 0 && length >= 0 && frames >= 0, op.c_str());
  // Applies even when batch is 0, so an empty batch with bad framing is still refused.
  check_arg<std::invalid_argument>(frame_length >= 1 && hop >= 1 && frames >= 1,
                                   op + ": invalid framing attributes");
  // Centred frames start this many samples before the signal, so both the first and the last frame
  // move left by pad.
  const std::int64_t pad = center ? frame_length / 2 : 0;
  // Where the last frame ends past the signal, in samples beyond the last one (in 128 bits: a
  // caller's frame count may be anything).
  const __int128 end = static_cast<__int128>(frames - 1) * hop + frame_length - pad;
  const __int128 beyond = end > length ? end - length : 0;
  // The left padding mirrors around sample 0 and reads up to index pad, which must exist: a
  // centred frame_length of 4 needs at least 3 samples. Uncentred, the first frame must fit whole.
  const bool long_enough = center ? length > frame_length / 2 : length >= frame_length;
  // Mirroring at the end needs a neighbour of the last sample. For length 10, frame_length 4, hop
  // 2 and 6 centred frames, end is 5 * 2 + 4 - 2 = 12 and beyond is 2, which a single fold covers.
  const bool reflects = length >= 2 || beyond == 0;
  // The gradient gathers each sample's first images only: one fold at either end.
  const bool folds_once = !adjoint || beyond <= length - 1;
  check_arg<std::invalid_argument>(long_enough && reflects && folds_once,
                                   op + ": input is too short for framing");
}

void check_onset_plane(std::int64_t batch, std::int64_t frames, std::int64_t bins, const char* op) {
  check_sizes(batch >= 0 && frames >= 0 && bins >= 0, op);
  // Zero bins are acceptable only when there is no frame whose mean would be taken.
  check_arg<std::invalid_argument>(batch == 0 || frames == 0 || bins >= 1,
                                   std::string(op) + ": frames must hold at least one bin");
}

void rms_resident(devptr_t x, devptr_t out, std::int64_t batch, std::int64_t length,
                  std::int64_t frames, std::int32_t frame_length, std::int32_t hop, bool center,
                  std::int32_t prec, std::int32_t device, stream_t stream) {
  check_rms_framing(batch, length, frames, frame_length, hop, center, false);
  const device_handle_t dev = ensure_device(device);
  const Precision compute = compute_of(prec), storage = storage_of(prec);
  // The key carries the raw code, not the precision derived from it, so two codes that both mean
  // float get separate entries. The source is passed as a callable and is not generated by this
  // function itself.
  const kernel_function_t fn = get_function(
      "rms_" + std::to_string(prec), dev,
      [&] { return codegen::gen_rms_kernel(compute, storage, kernel_dialect()).source; },
      "wispen_rms");
  // One block for each frame of each signal, all along grid x. With frames at least 1 here, only
  // an empty batch gives 0.
  const std::uint32_t gx = grid_x(batch, frames, "wispen_rms");
  if (gx == 0) return;
  std::int32_t pad = center ? frame_length / 2 : 0;
  void* args[] = {&x, &out, &length, &frames, &frame_length, &hop, &pad};
  // Shared memory doubles with the size of the compute type; half storage uses the float amount
  // because it computes in float.
  launch_kernel(fn, gx, 1, kFeatureBlock, compute == Precision::kDouble ? 2048 : 1024, args,
                "wispen_rms", stream);
}

void rms_adjoint_resident(devptr_t x, devptr_t rms, devptr_t gy, devptr_t gx, std::int64_t batch,
                          std::int64_t length, std::int64_t frames, std::int32_t frame_length,
                          std::int32_t hop, bool center, std::int32_t prec, std::int32_t device,
                          stream_t stream) {
  // Tested before the shapes, so a half-precision call gets this message even if its framing is
  // also wrong.
  check_arg<std::invalid_argument>(prec != 0, "rms adjoint requires widened f32 tensors");
  check_rms_framing(batch, length, frames, frame_length, hop, center, true);
  const device_handle_t dev = ensure_device(device);
  const Precision t = compute_of(prec);
  const kernel_function_t fn = get_function(
      "rms_adj_" + std::to_string(prec), dev,
      [&] { return codegen::gen_rms_adj_kernel(t, kernel_dialect()).source; }, "wispen_rms_adj");
  // Signals run along grid y here, unlike in the forward pass, so batch has its own limit and must
  // be checked before the cast below.
  if (batch > kMaxGridY) throw std::runtime_error("wispen_rms_adj: batch exceeds grid.y limit");
  // Gradients are per sample, so one block covers kFeatureBlock samples. The framing check has
  // already refused a length of 0, which leaves an empty batch as the case that returns early.
  const std::uint32_t bx = grid_x(1, blocks_of(length), "wispen_rms_adj");
  if (bx == 0 || batch == 0) return;
  std::int32_t pad = center ? frame_length / 2 : 0;
  void* args[] = {&x, &rms, &gy, &gx, &length, &frames, &frame_length, &hop, &pad};
  launch_kernel(fn, bx, static_cast<std::uint32_t>(batch), kFeatureBlock, 0, args, "wispen_rms_adj",
                stream);
}

void onset_strength_resident(devptr_t m, devptr_t out, std::int64_t batch, std::int64_t frames,
                             std::int64_t bins, std::int32_t prec, std::int32_t device,
                             stream_t stream) {
  check_onset_plane(batch, frames, bins, "onset strength");
  const device_handle_t dev = ensure_device(device);
  const Precision compute = compute_of(prec), storage = storage_of(prec);
  const kernel_function_t fn = get_function(
      "onset_" + std::to_string(prec), dev,
      [&] { return codegen::gen_onset_kernel(compute, storage, kernel_dialect()).source; },
      "wispen_onset");
  // Each frame gets a block to itself, which leaves the block's threads free to share that frame's
  // bins.
  const std::uint32_t gx = grid_x(batch, frames, "wispen_onset");
  if (gx == 0) return;
  void* args[] = {&m, &out, &frames, &bins};
  launch_kernel(fn, gx, 1, kFeatureBlock, compute == Precision::kDouble ? 2048 : 1024, args,
                "wispen_onset", stream);
}

void onset_strength_adjoint_resident(devptr_t m, devptr_t gy, devptr_t gm, std::int64_t batch,
                                     std::int64_t frames, std::int64_t bins, std::int32_t prec,
                                     std::int32_t device, stream_t stream) {
  check_arg<std::invalid_argument>(prec != 0, "onset adjoint requires widened f32 tensors");
  check_onset_plane(batch, frames, bins, "onset adjoint");
  const device_handle_t dev = ensure_device(device);
  const Precision t = compute_of(prec);
  const kernel_function_t fn = get_function(
      "onset_adj_" + std::to_string(prec), dev,
      [&] { return codegen::gen_onset_adj_kernel(t, kernel_dialect()).source; },
      "wispen_onset_adj");
  // Same grid as the forward pass, but launched without shared memory.
  const std::uint32_t gx = grid_x(batch, frames, "wispen_onset_adj");
  if (gx == 0) return;
  void* args[] = {&m, &gy, &gm, &frames, &bins};
  launch_kernel(fn, gx, 1, kFeatureBlock, 0, args, "wispen_onset_adj", stream);
}

void tonnetz_resident(devptr_t c, devptr_t out, std::int64_t rows, std::int32_t prec,
                      std::int32_t device, stream_t stream) {
  check_sizes(rows >= 0, "tonnetz");
  const device_handle_t dev = ensure_device(device);
  const Precision compute = compute_of(prec), storage = storage_of(prec);
  const kernel_function_t fn = get_function(
      "tonnetz_" + std::to_string(prec), dev,
      [&] { return codegen::gen_tonnetz_kernel(compute, storage, kernel_dialect()).source; },
      "wispen_tonnetz");
  // Rows are packed kFeatureBlock to a block, so the grid limit is met at far larger counts than
  // in the one-block-per-frame launches.
  const std::uint32_t gx = grid_x(1, blocks_of(rows), "wispen_tonnetz");
  if (gx == 0) return;
  void* args[] = {&c, &out, &rows};
  launch_kernel(fn, gx, 1, kFeatureBlock, 0, args, "wispen_tonnetz", stream);
}

void tonnetz_adjoint_resident(devptr_t c, devptr_t gy, devptr_t gc, std::int64_t rows,
                              std::int32_t prec, std::int32_t device, stream_t stream) {
  check_arg<std::invalid_argument>(prec != 0, "tonnetz adjoint requires widened f32 tensors");
  check_sizes(rows >= 0, "tonnetz adjoint");
  const device_handle_t dev = ensure_device(device);
  const Precision t = compute_of(prec);
  const kernel_function_t fn = get_function(
      "tonnetz_adj_" + std::to_string(prec), dev,
      [&] { return codegen::gen_tonnetz_adj_kernel(t, kernel_dialect()).source; },
      "wispen_tonnetz_adj");
  // Uses the forward grid, so gradient and forward pass accept the same row counts.
  const std::uint32_t gx = grid_x(1, blocks_of(rows), "wispen_tonnetz_adj");
  if (gx == 0) return;
  void* args[] = {&c, &gy, &gc, &rows};
  launch_kernel(fn, gx, 1, kFeatureBlock, 0, args, "wispen_tonnetz_adj", stream);
}

}  // namespace wispen
