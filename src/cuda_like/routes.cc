/*
 * Decides how a frame FFT of a given length runs on the device and fills in the plan that carries
 * the decision. The STFT and mel builders share one path: a base planner chosen by whether n_fft
 * is a power of two, then the variant bits, then the switch to four-step for Bluestein lengths.
 * The variant bits come second because they depend on two_for_one as the base planner left it. The
 * adjoint plan bypasses that path and takes its values from the arguments, constants and the
 * deterministic mode.
 */
#include "cuda_like/routes.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "codegen/kernels/fft_radix_plan.h"
#include "cuda_like/deterministic.h"

namespace wispen {

namespace {

bool is_pow2_or_zero(int n) {
  const auto u = static_cast<unsigned>(n);  // unsigned: n - 1 of the smallest int is defined
  return (u & (u - 1)) == 0;
}

bool is_prime_by_trial(int r) {
  if (r < 2) return false;
  for (std::int64_t d = 2; d * d <= r; ++d) {
    if (r % d == 0) return false;
  }
  return true;
}

// The shared-memory padding shift of the variant word: bits 4 to 7, 0 keeps 4, 15 means none.
int shp_shift_of(std::int32_t var) {
  const int s = (var >> 4) & 15;
  return s == 0 ? 4 : s == 15 ? 0 : s;
}

// An odd frame is transformed at full length, an even one at half: 401 gives 401, 400 gives 200.
int fft_length_of_frame(int n_fft) {
  return n_fft % 2 != 0 ? n_fft : n_fft / 2;
}

// The variant bits and the Bluestein correction every finished plan gets.
void finish_plan(FramePlan& plan, const ShapeHint& hint) {
  plan.shp_shift = shp_shift_of(hint.var);
  // Padding is granted only when the FFT length in use needs no Rader scratch; two_for_one selects
  // the full length, otherwise half.
  plan.rsp_pad = (hint.var & 4) != 0 &&
                 rader_scratch_elems(plan.two_for_one ? plan.n_fft : plan.n_fft / 2) == 0;
}

void bluestein_to_four_step(FramePlan& plan) {
  if (plan.core == FrameCore::kMixed && needs_bluestein(fft_length_of_frame(plan.n_fft))) {
    plan.core = FrameCore::kFourStep;
  }
}

FramePlan base_frame_plan(Precision prec, int n_fft, int hop, int pad, int sig_len, int n_frames,
                          int output_kind, double eps, int cap, int ept_cap,
                          const ShapeHint& hint) {
  if (!is_pow2_or_zero(n_fft)) {
    return make_ept_frame_plan(prec, n_fft, hop, pad, sig_len, n_frames, output_kind, eps, prec,
                               ept_cap, hint.tpf);
  }
  return make_pow2_frame_plan(prec, n_fft, hop, pad, sig_len, n_frames, hint.ept, hint.fpb,
                              output_kind, eps, hint.tpf, hint.core, prec, cap);
}

// The mel power truncated toward zero; a value beyond int32 saturates and NaN keeps the power
// spectrum (2), where a plain conversion would be undefined.
std::int32_t mel_power_code(double power) {
  // NaN must be caught first, since both range comparisons below are false for it. In range, 2.7
  // becomes 2 and -1.5 becomes -1.
  if (std::isnan(power)) return 2;
  if (power >= 2147483647.0) return 2147483647;
  if (power <= -2147483648.0) return -2147483647 - 1;
  return static_cast<std::int32_t>(power);
}

}  // namespace

bool needs_bluestein(int n) {
  if (is_pow2_or_zero(n)) return false;
  std::int64_t b = n;
  std::int64_t last = 1;
  // Dividing out each factor shrinks b and so the loop bound. For 400, b falls to 25 and then 1,
  // leaving last = 5; for 202, b stays at 101, which no d up to 10 divides.
  for (std::int64_t d = 2; d * d <= b; ++d) {
    while (b % d == 0) {
      b /= d;
      last = d;
    }
  }
  // A remaining b of 2 or more is the largest prime factor. For 202, 101 exceeds 6 log2(404),
  // about 52, so the answer is true; for 400, 5 is far below 58. A negative n makes the logarithm
  // NaN and the comparison false.
  const std::int64_t p = b >= 2 ? b : last;
  return static_cast<double>(p) > 6.0 * std::log2(2.0 * n);
}

bool coop_rader_eligible(int n, bool is_double) {
  if (n % 2 == 0 || n <= 8) return false;
  // Counted in 64 bits so that a large n cannot overflow. For n = 81 in float, 5 + 81 + 1 elements
  // make 696 bytes before any Rader scratch.
  const std::int64_t need =
      (static_cast<std::int64_t>(n / 16) + n + rader_scratch_elems(n) + 1) * (is_double ? 16 : 8);
  const device_handle_t dev = ensure_device(0);
  if (need > max_shared_per_block(dev)) return false;
  int e = 0;
  std::vector<int> split;
  if (find_split_with_small_radices(n, 5, 25, e, split)) return true;
  int leftover = 1;
  // Without such a split, each radix above 16 must be prime and r - 1 must factorize with no rest;
  // one failing radix rejects the length.
  for (const int r : factorize_fft_radices(n, false, leftover)) {
    if (r <= 16) continue;
    if (!is_prime_by_trial(r)) return false;
    int rest = 1;
    prime_factorize(r - 1, rest);
    if (rest != 1) return false;
  }
  return true;
}

bool route_fits_smem(int n_fft, Precision prec, device_handle_t dev) {
  const int len = fft_length_of_frame(n_fft);
  // As unsigned, a negative byte count would compare as a huge one and be refused.
  const unsigned need = static_cast<unsigned>(fft_smem_bytes(len, prec));
  return need <= static_cast<unsigned>(max_shared_per_block(dev)) && !needs_bluestein(len);
}

FramePlan make_stft_frame_plan(Precision prec, int n_fft, int hop, int pad, int sig_len,
                               int n_frames, int output_kind, double eps, device_handle_t dev,
                               const ShapeHint& hint) {
  const int cap = max_shared_per_block(dev);
  FramePlan plan =
      base_frame_plan(prec, n_fft, hop, pad, sig_len, n_frames, output_kind, eps, cap, cap, hint);
  finish_plan(plan, hint);
  bluestein_to_four_step(plan);
  return plan;
}

FramePlan make_mel_frame_plan(Precision prec, int n_fft, int hop, int pad, int sig_len,
                              int n_frames, int output_kind, double eps, int n_mels, double power,
                              device_handle_t dev, const ShapeHint& hint) {
  const int cap = max_shared_per_block(dev);
  FramePlan plan =
      base_frame_plan(prec, n_fft, hop, pad, sig_len, n_frames, output_kind, eps, cap, 0, hint);
  finish_plan(plan, hint);
  plan.n_mels = n_mels;
  plan.power = mel_power_code(power);
  // fpb drops one at a time and stops at 1, whether or not that launch fits the cap.
  if (is_pow2_or_zero(n_fft)) {
    const int celem = complex_elem_bytes(prec);
    while (plan.fpb > 1 && plan.mel_smem_bytes(false, celem) > cap) --plan.fpb;
  }
  bluestein_to_four_step(plan);
  return plan;
}

FramePlan default_adjoint_plan(Precision prec, int n_fft, int hop, int n_frames,
                               const WindowArg& window) {
  FramePlan p;
  p.prec = p.in_prec = p.out_prec = prec;
  p.n_fft = n_fft;
  p.hop = hop;
  p.n_frames = n_frames;
  p.pad = 256;
  p.sig_len = 0;
  p.ept = 8;
  p.tpf = 32;
  p.fpb = 1;
  p.feature = -1;
  p.power = 2;
  p.output_kind = 0;
  p.eps = 1e-10;
  p.core = FrameCore::kCooleyTukey;
  p.shp_shift = 4;
  p.window_mode = 0;
  // Double precision, an unset kind and any kind not listed keep window_mode 0.
  if (prec != Precision::kDouble && window.kind) {
    switch (*window.kind) {
      case WindowKind::kHann:
        p.window_mode = 1;
        break;
      case WindowKind::kHamming:
        p.window_mode = 2;
        break;
      case WindowKind::kBlackman:
        p.window_mode = 3;
        break;
      default:
        break;
    }
  }
  p.deterministic = deterministic_mode();
  return p;
}

}  // namespace wispen
