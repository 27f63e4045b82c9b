/*
 * Runs a constant-Q transform level by level: each octave assigned to the current level is padded,
 * transformed and reduced into its own output rows, then the signal is decimated by two for the
 * next level. cqt_core drives the loop and keeps the current level's block alive, while
 * cqt_pad_launch handles one octave and chooses between the fused kernel and an STFT followed by a
 * reduction. Values common to the octaves travel in a CqtPass. The checks run first, and the later
 * size and grid arithmetic depends on them.
 */
#include "cuda_like/ops/cqt/cqt_driver.h"

#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>

#include "codegen/kernels/cqt/cqt_kernels.h"
#include "codegen/output_kind.h"
#include "common/checks.h"
#include "common/modes/window_kind.h"
#include "cuda_like/error_sources.h"
#include "cuda_like/ops/cqt/cqt_frame_route.h"
#include "cuda_like/ops/grid_limits.h"
#include "cuda_like/ops/real_precision.h"
#include "cuda_like/ops/stft/stft_driver.h"
#include "cuda_like/ops/window_tables.h"
#include "cuda_like/tables.h"
#include "kernel_dialect.h"

namespace wispen {
namespace {

// Shape hints for this transform are looked up under this number, so it has to match the one they
// were stored with.
constexpr std::int32_t kCqtHintOp = 6;

// What every octave pass of one call shares.
struct CqtPass {
  std::int64_t batch = 0;
  stream_t stream = nullptr;
  Precision prec = Precision::kDouble;
  Precision in_prec = Precision::kDouble;   // storage of x (level 0)
  Precision out_prec = Precision::kDouble;  // storage of out
  std::int32_t device = 0;
  OutputKind kind = OutputKind::kComplex;
  // Base address of the whole output; an octave reaches its own rows through row_lo.
  devptr_t out = 0;
  std::int64_t frames = 0;
  std::int32_t n_bins = 0;
  double eps = 0;
  // When null, each octave looks up a hint for its own n_fft and hop.
  const ShapeHint* hint = nullptr;
  // Fetched once per call, because the reduction kernel depends on precision and output kind, not
  // on the octave.
  kernel_function_t reduce = nullptr;
  device_handle_t dev{};
};

// Blocks of 256 threads needed for `count` items, rounded up: 0 gives 0, 256 gives 1, 257 gives 2.
// The result is narrowed to 32 bits, so the caller must keep the count in range.
std::uint32_t grid_of(std::int64_t count) {
  return static_cast<std::uint32_t>((count + 255) / 256);
}

// A pool block of `count` elements of `es` bytes (at least one byte, so an empty level or
// padded row still has an address).
DeviceBuffer take_block(std::int64_t count, std::size_t es, stream_t stream) {
  const std::size_t bytes = static_cast<std::size_t>(count) * es;
  return DeviceBuffer(device_acquire(bytes > 0 ? bytes : 1, stream), stream);
}

// The octave pass: pad the level signal by n_fft/2 zeros on each side, then either the fused
// route or the framed STFT of the padded rows and the reduction with the octave's bank.
template <typename Real>
void cqt_pad_launch(const CqtPass& c, const CqtOctave& o, devptr_t s, std::int64_t len,
                    bool level_zero) {
  const std::size_t es = sizeof(Real);
  const std::int64_t B = c.batch;
  const std::int32_t pad = o.n_fft / 2;
  const std::int64_t plen = len + 2 * static_cast<std::int64_t>(pad);
  // cqt_checked_levels has already ensured that plen holds a frame, so the subtraction cannot go
  // negative here. With len = 1000, n_fft = 512 and hop = 128, pad is 256, plen is 1512 and nfl is
  // 1000 / 128 + 1 = 8, each frame having nb = 257 bins.
  const std::int64_t nfl = (plen - o.n_fft) / o.hop + 1;
  const std::int32_t nb = pad + 1;
  const stream_t stream = c.stream;
  // The whole padded block is zeroed before the samples go in, since the copy or kernel below is
  // given only the len samples of each row. Both routes read this block, so it is filled before
  // the choice between them.
  DeviceBuffer padded = take_block(B * plen, es, stream);
  check_gpu_result(
      memsetD8Async(padded.p, 0, (size_t)B * plen * sizeof(Real), (stream_t)stream), kCqtSource,
      186, "memsetD8Async(padded.p, 0, (size_t)B * plen * sizeof(T), (stream_t)stream)", nullptr);
  if (len > 0) {
    // A plain 2D copy works only when source and padded rows share a format. Levels below the
    // first are written by the decimator in compute precision, so only level 0 can need the
    // converting kernel.
    if (!level_zero || c.in_prec == c.prec) {
      copy2d_t copy{};
      copy.srcMemoryType = kDeviceMemoryType;
      copy.srcDevice = s;
      copy.srcPitch = static_cast<std::size_t>(len) * es;
      copy.dstMemoryType = kDeviceMemoryType;
      // Each row starts pad samples in: for float and n_fft = 512 that is 256 * 4 = 1024 bytes.
      // The destination pitch of plen samples steps over both margins.
      copy.dstDevice = padded.p + static_cast<devptr_t>(pad) * es;
      copy.dstPitch = static_cast<std::size_t>(plen) * es;
      copy.WidthInBytes = static_cast<std::size_t>(len) * es;
      copy.Height = static_cast<std::size_t>(B);
      check_gpu_result(memcpy2DAsync(&copy, stream), kCqtSource, 207,
                       "memcpy2DAsync(&c, (stream_t)stream)", nullptr);
    } else {
      const std::string key =
          codegen::shape_key("cqt_pad_", {mode_code(c.prec), mode_code(c.in_prec)});
      const kernel_function_t fn = get_function(
          key, c.dev,
          [&] { return codegen::gen_cqtpad_kernel(c.prec, c.in_prec, kernel_dialect()).source; },
          "wispen_cqtpad");
      devptr_t x = s, p = padded.p;
      std::int64_t n = len, pl = plen;
      std::int32_t pd = pad;
      void* args[] = {&x, &p, &n, &pl, &pd};
      WISPEN_CHECK_GPU_NAMED(kCqtSource, 230, "wispen_cqtpad",
                             launch_kernel(fn, grid_of(len), static_cast<std::uint32_t>(B), 256, 0,
                                           args, "wispen_cqtpad", stream));
    }
  }
  // A hint passed by the caller overrides the stored one for every octave. The stored hint is
  // keyed by transform size, hop, precision, output kind and device, so octaves of one call may
  // take different routes.
  ShapeHint hint;
  if (c.hint != nullptr) {
    hint = *c.hint;
  } else {
    const std::int32_t bits = sizeof(Real) == 8 ? 64 : 32;
    find_shape_hint(shape_hint_key(kCqtHintOp, o.n_fft, o.hop, false, bits,
                                   static_cast<std::int32_t>(c.kind), 0, c.device),
                    hint);
  }
  const int out_code = mode_code(c.out_prec);
  // The fused launcher returns false when it declines the shape, and control then falls through to
  // the STFT route. On true the octave is finished and must not be reduced again.
  if (hint.core != 1) {
    const bool fused =
        sizeof(Real) == 8
            ? cqt_frame_launch_f64(padded.p, c.out, B, plen, o, c.frames, c.n_bins,
                                   static_cast<int>(c.kind), c.eps, out_code, c.device, stream)
            : cqt_frame_launch_f32(padded.p, c.out, B, plen, o, c.frames, c.n_bins,
                                   static_cast<int>(c.kind), c.eps, out_code, c.device, stream);
    if (fused) return;
  }
  // Complex bins, hence 2 * es bytes each. The block holds all nfl frames of the padded row, which
  // may be more than the c.frames the output has; the reduction receives both counts to index the
  // two layouts.
  DeviceBuffer spec = take_block(B * nfl * nb, 2 * es, stream);
  WindowArg boxcar;
  // A boxcar weights every sample by one, so this step applies no taper to the frames.
  boxcar.tag = window_name_tag(WindowKind::kBoxcar);
  boxcar.kind = WindowKind::kBoxcar;
  stft_core<Real>(padded.p, spec.p, B, plen, o.n_fft, o.hop, false, "complex", 0.0, boxcar, false,
                  c.device, stream, nullptr, false);
  // The kernel arguments are passed by address, so the width of each local is part of the
  // interface: the frame counts are 64-bit, the row and bin counts 32-bit, and eps has the compute
  // type.
  devptr_t S = spec.p, out = c.out, br = o.re, bi = o.im, blo = o.blo, bhi = o.bhi;
  std::int64_t nfl64 = nfl, nf = c.frames;
  std::int32_t nb32 = nb, rows = o.rows, n_bins = c.n_bins, row_lo = o.row_lo;
  Real eps = static_cast<Real>(c.eps);
  void* args[] = {&S,  &out,    &br,     &bi,  &nfl64, &nb32, &rows,
                  &nf, &n_bins, &row_lo, &eps, &blo,   &bhi};
  // One thread per output row and frame of the octave: 84 rows by 100 frames are 8400 items, or 33
  // blocks. The product is formed in 64 bits and was bounded by cqt_checked_levels.
  WISPEN_CHECK_GPU_NAMED(
      kCqtSource, 262, "wispen_cqtred",
      launch_kernel(c.reduce, grid_of(static_cast<std::int64_t>(rows) * nf),
                    static_cast<std::uint32_t>(B), 256, 0, args, "wispen_cqtred", stream));
}

template <typename Real>
void cqt_core(devptr_t x, devptr_t out, std::int64_t batch, std::int64_t length,
              std::int32_t n_levels, const std::vector<CqtOctave>& plan, devptr_t taps,
              std::int32_t n_bins, std::int64_t frames, std::string_view output, double eps,
              std::int32_t device, stream_t stream, int in_prec, int out_prec,
              const ShapeHint* hint) {
  // Refuses bad arguments before a device is selected and supplies the sample count of each level
  // used below.
  const std::vector<std::int64_t> lens =
      cqt_checked_levels(batch, length, n_levels, plan, n_bins, frames);
  const Precision P = compute_precision<Real>();
  CqtPass c;
  c.dev = ensure_device(device);
  c.batch = batch;
  c.stream = stream;
  c.prec = P;
  // A zero flag means half storage for x or out; computation stays in the precision of Real.
  c.in_prec = in_prec != 0 ? P : Precision::kHalf;
  c.out_prec = out_prec != 0 ? P : Precision::kHalf;
  c.device = device;
  c.kind = codegen::parse_output_kind(output);
  c.out = out;
  c.frames = frames;
  c.n_bins = n_bins;
  c.eps = eps;
  c.hint = hint;
  // Leaves before any kernel is fetched or block taken. With an empty plan the output is left
  // untouched.
  if (batch == 0 || frames == 0 || plan.empty()) return;
  // The key names the precision, output kind and output storage that the generator is given; a new
  // generator input has to be added here too, or a cached kernel of another variant would be
  // returned.
  std::string red_key = codegen::shape_key(
      "cqt_red_", {mode_code(P), static_cast<int>(c.kind), mode_code(c.out_prec)});
  if (c.kind == OutputKind::kDb) red_key += "_e" + double_bits_hex(eps);
  c.reduce = get_function(
      red_key, c.dev,
      [&] { return codegen::gen_cqtred_kernel(P, c.kind, c.out_prec, kernel_dialect()).source; },
      "wispen_cqtred");
  const std::size_t es = sizeof(Real);
  DeviceBuffer level;  // the current level's block (empty for level 0, which is x)
  devptr_t s = x;
  for (std::int32_t L = 0; L < n_levels; ++L) {
    // The plan may list octaves in any order, because each level scans all of it. Every octave of
    // level L has to be enqueued before s moves on to the next level.
    for (const CqtOctave& o : plan) {
      if (o.level == L) cqt_pad_launch<Real>(c, o, s, lens[L], L == 0);
    }
    // The last level needs no successor, so n_levels = 3 decimates twice. A level without octaves
    // is still decimated, since deeper levels are derived from it.
    if (L + 1 >= n_levels) break;
    // Only the first decimation reads the caller's storage format; its output and later inputs are
    // in compute precision.
    const Precision D = L == 0 ? c.in_prec : P;
    const std::string key = codegen::shape_key("cqt_hbdec_", {mode_code(P), mode_code(D)});
    const kernel_function_t fn = get_function(
        key, c.dev, [&] { return codegen::gen_hbdec_kernel(P, D, kernel_dialect()).source; },
        "wispen_hbdec");
    // Taken as a separate block because the kernel still reads the current level through s while
    // writing this one.
    DeviceBuffer next = take_block(batch * lens[L + 1], es, stream);
    devptr_t src = s, dst = next.p, tp = taps;
    std::int64_t n = lens[L], on = lens[L + 1];
    void* args[] = {&src, &dst, &tp, &n, &on};
    WISPEN_CHECK_GPU_NAMED(kCqtSource, 330, "wispen_hbdec",
                           launch_kernel(fn, grid_of(on), static_cast<std::uint32_t>(batch), 256, 0,
                                         args, "wispen_hbdec", stream));
    level = std::move(next);  // the block of the level above goes back to the pool
    // s has to be reread from level after the move; otherwise it would still point at the block
    // just released.
    s = level.p;
  }
}

}  // namespace

std::vector<std::int64_t> cqt_level_lengths(std::int64_t length, std::int32_t n_levels) {
  check_arg<std::invalid_argument>(n_levels >= 1, "cqt: n_levels must be at least 1");
  check_arg<std::invalid_argument>(length >= 0, "cqt: length must be non-negative");
  std::vector<std::int64_t> lens(static_cast<std::size_t>(n_levels));
  lens[0] = length;
  // Rounds up, so an odd last sample still counts: 1001 gives 501, then 251. A length of 1 stays 1
  // and 0 stays 0, however many levels follow.
  for (std::size_t L = 1; L < lens.size(); ++L) lens[L] = (lens[L - 1] + 1) / 2;
  return lens;
}

// The order within the loop matters: the level is checked before it indexes lens, and hop and rows
// are checked before they serve as divisors.
std::vector<std::int64_t> cqt_checked_levels(std::int64_t batch, std::int64_t length,
                                             std::int32_t n_levels,
                                             const std::vector<CqtOctave>& plan,
                                             std::int32_t n_bins, std::int64_t frames) {
  check_arg<std::invalid_argument>(batch >= 0, "cqt: batch must be non-negative");
  check_arg<std::invalid_argument>(n_bins >= 0, "cqt: n_bins must be non-negative");
  check_arg<std::invalid_argument>(frames >= 0, "cqt: frames must be non-negative");
  std::vector<std::int64_t> lens = cqt_level_lengths(length, n_levels);
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const CqtOctave& o = plan[i];
    const std::string at = "cqt: octave " + std::to_string(i) + ": ";
    check_arg<std::invalid_argument>(o.level >= 0 && o.level < n_levels,
                                     at + "level outside [0, n_levels)");
    check_arg<std::invalid_argument>(o.hop >= 1 && o.n_fft >= 1 && o.rows >= 1,
                                     at + "needs hop, n_fft and rows of at least 1");
    check_arg<std::invalid_argument>(
        o.row_lo >= 0 && static_cast<std::int64_t>(o.row_lo) + o.rows <= n_bins,
        at + "rows row_lo .. row_lo + rows - 1 exceed n_bins");
    // Mirrors the padding and frame count of cqt_pad_launch, so the two must change together. A
    // level of 250 samples with n_fft = 512 and hop = 32 has plen = 762 and 250 / 32 + 1 = 8
    // frames, so frames = 9 is refused. A row too short for one frame counts as 0.
    const std::int64_t plen = lens[o.level] + 2 * static_cast<std::int64_t>(o.n_fft / 2);
    const std::int64_t nfl = plen >= o.n_fft ? (plen - o.n_fft) / o.hop + 1 : 0;
    check_arg<std::invalid_argument>(nfl >= frames, at + "has fewer frames than frames");
    // Dividing the thread limit by rows avoids forming rows * frames, and rounding down still
    // gives the exact bound for whole frames.
    check_arg<std::invalid_argument>(frames <= kMaxGridX * 256 / o.rows,
                                     at + "rows * frames exceeds the grid.x limit");
  }
  // The fused route narrows frames to 32 bits. This check stands outside the loop, so it also
  // holds for an empty plan.
  check_arg<std::invalid_argument>(frames <= std::numeric_limits<std::int32_t>::max(),
                                   "cqt: frames exceeds 2147483647");
  return lens;
}

void cqt_core_f64(devptr_t x, devptr_t out, std::int64_t batch, std::int64_t length,
                  std::int32_t n_levels, const std::vector<CqtOctave>& plan, devptr_t taps,
                  std::int32_t n_bins, std::int64_t frames, std::string_view output, double eps,
                  std::int32_t device, stream_t stream, int in_prec, int out_prec,
                  const ShapeHint* hint) {
  cqt_core<double>(x, out, batch, length, n_levels, plan, taps, n_bins, frames, output, eps, device,
                   stream, in_prec, out_prec, hint);
}

void cqt_core_f32(devptr_t x, devptr_t out, std::int64_t batch, std::int64_t length,
                  std::int32_t n_levels, const std::vector<CqtOctave>& plan, devptr_t taps,
                  std::int32_t n_bins, std::int64_t frames, std::string_view output, double eps,
                  std::int32_t device, stream_t stream, int in_prec, int out_prec,
                  const ShapeHint* hint) {
  cqt_core<float>(x, out, batch, length, n_levels, plan, taps, n_bins, frames, output, eps, device,
                  stream, in_prec, out_prec, hint);
}

}  // namespace wispen
