// The fused framed route of a CQT octave. The planner sizes one block as F frame slots of TPF
// threads: elements per thread from 8 (halved down to the half-length), frames per block from
// the block's thread budget (256 threads for frames up to 512 samples, 128 above), lowered until
// the FFT work areas and then the work areas with their spectra fit the device's opt-in shared
// memory. Double kernels stage the split twiddles in shared memory when one frame fits beside
// them and read them from the global table otherwise; float kernels form them in registers and
// take the warp core (one frame per warp) for 512-sample frames and the 16-element core from
// 2048 samples on. The route declines (the STFT route then runs) rather than fail whenever the
// plan needs what the kernel does not have.
#include "cuda_like/ops/cqt/cqt_frame_route.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "codegen/kernels/cqt/cqt_kernels.h"
#include "codegen/kernels/fft_radix_plan.h"
#include "common/checks.h"
#include "cuda_like/ops/real_precision.h"
#include "cuda_like/ops/twiddle_tables.h"
#include "cuda_like/tables.h"
#include "kernel_dialect.h"

namespace wispen {
namespace {

constexpr std::int64_t kMaxBlockThreads = 1024;

// Frames of a padded row of plen samples: 0 when not even one fits.
std::int64_t octave_frames(std::int64_t plen, std::int32_t n_fft, std::int32_t hop) {
  return plen < n_fft ? 0 : (plen - n_fft) / hop + 1;
}

// The declines that depend on the octave's shape alone.
CqtFrameDecline shape_decline(std::int32_t n_fft, std::int32_t hop, std::int64_t plen,
                              std::int64_t frames) {
  if (n_fft < 2 || !std::has_single_bit(static_cast<unsigned>(n_fft)) || hop < 1) {
    return CqtFrameDecline::kLength;
  }
  // SIG_LEN and the frame offsets are 32-bit in the kernel.
  if (plen > std::numeric_limits<std::int32_t>::max() || octave_frames(plen, n_fft, hop) < frames) {
    return CqtFrameDecline::kFrames;
  }
  return CqtFrameDecline::kNone;
}

// Lowers fpb (not below 1) until `per_frame` complex values per slot after `fixed` fit the cap
// in bytes of cb per value, then while the block would exceed the thread limit.
int lower_frames_per_block(int fpb, int tpf, std::int64_t fixed, std::int64_t per_frame,
                           std::int64_t cb, std::int64_t cap) {
  while (fpb > 1 && (fixed + fpb * per_frame) * cb > cap) --fpb;
  while (fpb > 1 && static_cast<std::int64_t>(fpb) * tpf > kMaxBlockThreads) --fpb;
  return fpb;
}

// Whether an h-point FFT too large for one block's shared memory splits into two factors that
// each fit: the plan would then need the four-step core.
bool needs_four_step(int h, std::int64_t cb, std::int64_t cap) {
  if (h < 4 || (h + static_cast<std::int64_t>(rader_scratch_elems(h))) * cb <= cap) return false;
  for (int d = static_cast<int>(std::sqrt(static_cast<double>(h))); d >= 2; --d) {
    if (h % d != 0) continue;
    const std::int64_t a = d + static_cast<std::int64_t>(rader_scratch_elems(d));
    const std::int64_t b = h / d + static_cast<std::int64_t>(rader_scratch_elems(h / d));
    if (a * cb <= cap && b * cb <= cap) return true;
  }
  return false;
}

template <typename Real>
bool fused_launch(devptr_t padded, devptr_t out, std::int64_t batch, std::int64_t plen,
                  const CqtOctave& o, std::int64_t frames, std::int32_t n_bins, int kind,
                  double eps, int out_prec, std::int32_t device, stream_t stream) {
  // The declines that need no device come first: nothing is selected or asked for them.
  if (shape_decline(o.n_fft, o.hop, plen, frames) != CqtFrameDecline::kNone) return false;
  const device_handle_t dev = ensure_device(device);
  const CqtFrameLaunchPlan lp = plan_cqt_frame_launch<Real>(o.n_fft, o.hop, plen, frames, kind, eps,
                                                            out_prec, max_shared_per_block(dev));
  if (lp.decline != CqtFrameDecline::kNone) return false;
  if (batch < 1 || frames < 1 || o.rows < 1) return true;  // nothing to write
  devptr_t tw;
  if constexpr (kDouble<Real>) {
    tw = split_twiddle_table_f64(o.n_fft);
  } else {
    tw = split_twiddle_table_f32(o.n_fft);
  }
  const std::string key = cqt_frame_key(lp.plan, device);
  check_shared_limit(lp.smem, dev, "cqt: n_fft");
  const FramePlan& plan = lp.plan;
  const kernel_function_t fn = get_function(
      key, dev,
      [&plan, kind] {
        return codegen::gen_cqtf_kernel(plan, static_cast<OutputKind>(kind), kernel_dialect())
            .source;
      },
      "wispen_cqtf");
  // Checked before the grid's 32-bit narrowing, which would turn 2^32 + 1 rows into one.
  check_arg<std::runtime_error>(batch <= 65535, "wispen_cqtf: batch exceeds grid.y limit");
  devptr_t y = padded;
  devptr_t o_out = out;
  devptr_t br = o.re, bi = o.im, blo = o.blo, bhi = o.bhi;
  std::int32_t nframes = static_cast<std::int32_t>(frames);
  std::int32_t sig_len = static_cast<std::int32_t>(plen);
  std::int32_t rows = o.rows, nbins = n_bins, row_lo = o.row_lo;
  std::int64_t nf = frames;
  Real eps_t = static_cast<Real>(eps);
  void* args[] = {&y,       &o_out,   &tw,   &br,    &bi,     &blo, &bhi,
                  &nframes, &sig_len, &rows, &nbins, &row_lo, &nf,  &eps_t};
  const auto gx = static_cast<std::uint32_t>((frames + plan.fpb - 1) / plan.fpb);
  launch_kernel(fn, gx, static_cast<std::uint32_t>(batch),
                static_cast<std::uint32_t>(plan.fpb * plan.tpf), lp.smem, args, "wispen_cqtf",
                stream);
  return true;
}

}  // namespace

template <typename Real>
CqtFrameLaunchPlan plan_cqt_frame_launch(std::int32_t n_fft, std::int32_t hop, std::int64_t plen,
                                         std::int64_t frames, int kind, double eps, int out_prec,
                                         int cap) {
  CqtFrameLaunchPlan r;
  r.decline = shape_decline(n_fft, hop, plen, frames);
  if (r.decline != CqtFrameDecline::kNone) return r;
  const std::int64_t cb = 2 * sizeof(Real);
  const int h = n_fft / 2;
  const std::int64_t work = h + h / 16 + 1;  // one frame's padded FFT work area
  FramePlan& p = r.plan;
  p.prec = p.in_prec = compute_precision<Real>();
  p.out_prec = out_prec != 0 ? compute_precision<Real>() : Precision::kHalf;
  p.n_fft = n_fft;
  p.hop = hop;
  p.pad = 0;
  p.sig_len = static_cast<std::int32_t>(plen);
  p.n_frames = static_cast<std::int32_t>(std::max<std::int64_t>(frames, 0));
  p.output_kind = kind;
  p.eps = eps;
  p.power = 2;
  p.window_mode = 4;
  p.shp_shift = 4;
  p.ept = 8;
  while (p.ept > h && p.ept > 1) p.ept /= 2;
  p.tpf = std::max(1, h / p.ept);
  std::int64_t twn = 0;
  if constexpr (kDouble<Real>) {
    p.twiddles_staged = true;
    twn = h + n_fft / 4;
    if ((twn + work) * 16 > cap) {
      p.twiddles_global = true;
      twn = 0;
    }
  }
  const int threads = n_fft <= 512 ? 256 : 128;
  p.fpb =
      lower_frames_per_block(std::min(8, std::max(1, threads / p.tpf)), p.tpf, twn, work, cb, cap);
  p.core = FrameCore::kCooleyTukey;
  if constexpr (!kDouble<Real>) {
    if (p.tpf == 32 && h < 544) p.core = FrameCore::kWarp;
    if (n_fft >= 2048) {
      p.core = FrameCore::kEpt16;
      p.ept = 16;
      p.tpf = h / 16;
      p.fpb = lower_frames_per_block(4, p.tpf, 0, work, cb, cap);
    }
  }
  if (needs_four_step(h, cb, cap)) {
    r.decline = CqtFrameDecline::kFourStep;
    return r;
  }
  // Each slot holds its work area and its nb-bin spectrum.
  const std::int64_t per_frame = (h >> 4) + 2 * static_cast<std::int64_t>(h) + 2;
  while (p.fpb > 1 && (twn + p.fpb * per_frame) * cb > cap) --p.fpb;
  const std::int64_t smem = (twn + p.fpb * per_frame) * cb;
  if (smem > cap) {
    r.decline = CqtFrameDecline::kSharedMemory;
    return r;
  }
  r.smem = static_cast<std::uint32_t>(smem);
  return r;
}

std::string cqt_frame_key(const FramePlan& plan, std::int32_t device) {
  std::string key = codegen::cqtf_kernel_key(plan, static_cast<OutputKind>(plan.output_kind)) +
                    "_d" + std::to_string(device);
  if (plan.output_kind == 3) key += "_e" + double_bits_hex(plan.eps);
  return key;
}

bool cqt_frame_launch_f64(devptr_t padded, devptr_t out, std::int64_t batch, std::int64_t plen,
                          const CqtOctave& octave, std::int64_t frames, std::int32_t n_bins,
                          int kind, double eps, int out_prec, std::int32_t device,
                          stream_t stream) {
  return fused_launch<double>(padded, out, batch, plen, octave, frames, n_bins, kind, eps, out_prec,
                              device, stream);
}
bool cqt_frame_launch_f32(devptr_t padded, devptr_t out, std::int64_t batch, std::int64_t plen,
                          const CqtOctave& octave, std::int64_t frames, std::int32_t n_bins,
                          int kind, double eps, int out_prec, std::int32_t device,
                          stream_t stream) {
  return fused_launch<float>(padded, out, batch, plen, octave, frames, n_bins, kind, eps, out_prec,
                             device, stream);
}

template CqtFrameLaunchPlan plan_cqt_frame_launch<double>(std::int32_t, std::int32_t, std::int64_t,
                                                          std::int64_t, int, double, int, int);
template CqtFrameLaunchPlan plan_cqt_frame_launch<float>(std::int32_t, std::int32_t, std::int64_t,
                                                         std::int64_t, int, double, int, int);

}  // namespace wispen
