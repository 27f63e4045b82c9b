/*
 * Decides how a framed FFT is laid out on the device: threads and frames per block, which FFT core
 * runs, where twiddles live and how many shared bytes result. One planner serves power-of-two
 * lengths and the other mixed-radix lengths; both start from the same base and may end in a
 * four-step split when a row is too large for shared memory. The size methods read the finished
 * plan, so changing a field afterwards changes their answers.
 */
#include "codegen/kernels/frame_plan.h"

#include <algorithm>
#include <cstdint>

#include "codegen/kernels/ceil_log2.h"
#include "codegen/kernels/fft_radix_plan.h"

namespace wispen {

namespace {

FramePlan base_plan(Precision prec, int n_fft, int hop, int pad, int sig_len, int n_frames,
                    int output_kind, double eps, Precision out_prec) {
  FramePlan p;
  p.prec = prec;
  p.n_fft = n_fft;
  p.hop = hop;
  p.pad = pad;
  p.sig_len = sig_len;
  p.n_frames = n_frames;
  p.output_kind = output_kind;
  p.eps = eps;
  p.in_prec = prec;
  p.out_prec = out_prec;
  return p;
}

// The largest f from `start` down to 2 with bytes(f) <= cap, lowered while f * tpf > 1024; 1
// when none fits.
template <typename Bytes>
int pick_fpb(int start, int tpf, std::int64_t cap, const Bytes& bytes) {
  // The search assumes bytes(f) grows with f, so lowering f further for the thread limit still
  // fits. With tpf = 512, a fitting f = 4 drops to 2, exactly 1024 threads.
  for (int f = start; f >= 2; --f) {
    if (bytes(f) <= cap) {
      while (static_cast<std::int64_t>(f) * tpf > 1024 && f > 1) --f;
      return f;
    }
  }
  // One frame is returned without checking it against cap; the caller has to handle a row that
  // does not fit.
  return 1;
}

}  // namespace

// For n_fft = 1024 and a shift of 4 this is 512 + 1 + 32 = 545 slots, just enough for bin 512 at
// padded index 544.
int FramePlan::padded_bins() const {
  const int half = n_fft / 2;
  return half + 1 + (shp_shift != 0 ? half >> shp_shift : 0);
}

int FramePlan::fft_smem_bytes() const {
  const int celem = complex_elem_bytes(prec);
  // The mixed core is sized for a single row, of full length under two_for_one and half length
  // otherwise. The other cores hold fpb rows but share one twiddle table per block.
  if (core == FrameCore::kMixed) {
    const int len = two_for_one ? n_fft : n_fft / 2;
    const int rows = rsp_pad ? len + len / 16 + 1 : len;
    const int tw = twiddles_staged ? n_fft / 2 + n_fft / 4 : 0;
    return celem * (rows + rader_scratch_elems(len) + tw);
  }
  const int tw = (twiddles_staged && !twiddles_global) ? n_fft / 2 + n_fft / 4 : 0;
  return celem * (fpb * padded_bins() + tw);
}

int FramePlan::block_smem_bytes() const {
  if (feature < 0) return fft_smem_bytes();
  // A float plan with n_fft = 512, tpf = 32, fpb = 8 and a feature other than 4 adds 4 * 8 * (64 +
  // 257) = 10272 bytes.
  const int per_frame = feature == 4 ? contrast_scratch + n_fft / 2 + 1 : 2 * tpf + n_fft / 2 + 1;
  return real_elem_bytes(prec) * fpb * per_frame + fft_smem_bytes();
}

std::vector<int> FramePlan::ct_pass_groups() const {
  // The floor of 1 keeps the loop moving when ept is 1. With n_fft = 2048 and ept = 8, ten bits
  // split into 3, 3, 3, 1.
  const int group = std::max(codegen::ceil_log2(ept), 1);
  std::vector<int> out;
  for (int left = codegen::ceil_log2(n_fft / 2); left > 0; left -= group)
    out.push_back(std::min(group, left));
  return out;
}

int FramePlan::mel_smem_bytes(bool non_pow2, int celem) const {
  const int d = n_fft / 2;
  const int relem = celem == 4 ? 4 : celem / 2;  // half kernels keep their powers in float
  // Two frames share one transform under two_for_one, so two rows of powers are reserved.
  if (non_pow2) return block_smem_bytes() + relem * (two_for_one ? 2 * (d + 1) : d + 1);
  const int tw = (twiddles_staged && !twiddles_global) ? d + n_fft / 4 : 0;
  const int pb = d + 1 + (shp_shift != 0 ? d >> shp_shift : 0);
  return celem * (tw + fpb * pb) + relem * (d + 1) * fpb;
}

FramePlan make_pow2_frame_plan(Precision prec, int n_fft, int hop, int pad, int sig_len,
                               int n_frames, int ept_req, int fpb_req, int output_kind, double eps,
                               int tpf_req, int core_req, Precision out_prec, int smem_cap) {
  FramePlan p = base_plan(prec, n_fft, hop, pad, sig_len, n_frames, output_kind, eps, out_prec);
  const bool is_double = prec == Precision::kDouble;
  p.twiddles_staged = is_double;
  const int n = n_fft;
  const int d = n / 2;
  const std::int64_t celem = complex_elem_bytes(prec);

  p.ept = ept_req > 0 ? ept_req : 8;
  while (p.ept > d && p.ept > 1) p.ept /= 2;
  p.tpf = tpf_req > 0 ? tpf_req : std::max(1, d / p.ept);
  // n = 512 with ept 8 gives 32 threads and 256 / 32 = 8 frames; n = 1024 gives 64 threads and 128
  // / 64 = 2.
  p.fpb = fpb_req > 0 ? fpb_req : std::min(8, std::max(1, (n <= 512 ? 256 : 128) / p.tpf));
  const std::int64_t cap = smem_cap > 0 ? smem_cap : 98304;

  // The sum is one padded row, n/2 + n/32 + 1, plus the staged tables, n/2 + n/4. At the default
  // cap n = 4096 needs 83984 bytes and stays staged, while n = 8192 needs 167952 and moves its
  // tables to global memory.
  if (is_double && celem * (static_cast<std::int64_t>(n) + n / 32 + n / 4 + 1) > cap) {
    p.twiddles_global = true;
  }
  const std::int64_t q = d + (d >> 4) + 1;
  const std::int64_t tw = (p.twiddles_staged && !p.twiddles_global) ? n / 2 + n / 4 : 0;
  // An explicit fpb_req is lowered too when it exceeds the cap or the thread limit.
  if (p.fpb > 1) {
    p.fpb = pick_fpb(p.fpb, p.tpf, cap, [&](int f) { return celem * (f * q + tw); });
  }
  p.fpb = std::max(1, p.fpb);

  const bool warp_ok = p.tpf == 32 && d < 544 && !is_double;
  if (core_req == 1) {
    p.core = FrameCore::kCooleyTukey;
  } else {
    p.core = warp_ok ? FrameCore::kWarp : FrameCore::kCooleyTukey;
    // This choice overrides requested ept, tpf and fpb. For n = 2048 it gives 64 threads and four
    // rows of 1089 slots, 34848 bytes.
    if (core_req == 0 && prec == Precision::kFloat && n >= 2048) {
      p.ept = 16;
      p.core = FrameCore::kEpt16;
      p.tpf = n / 32;
      const std::int64_t row = d + d / 16 + 1;
      p.fpb = pick_fpb(4, p.tpf, cap, [&](int f) { return celem * f * row; });
    } else if (core_req == 3 && n >= 512 && celem * (q + tw) <= cap) {
      p.ept = pow2_radix_split(std::countr_zero(static_cast<unsigned>(d))).front();
      p.tpf = d / p.ept;
      p.core = FrameCore::kEpt16;
      const std::int64_t bins = p.padded_bins();
      p.fpb = pick_fpb(4, p.tpf, cap, [&](int f) { return celem * (f * bins + tw); });
      // Leaves before the four-step check, since the condition above already established that one
      // row fits.
      return p;
    }
  }

  // A zero n1 means no split; otherwise the split replaces whichever core was chosen above, even a
  // requested one.
  const auto [n1, n2] = four_step_split(d, prec, static_cast<unsigned>(cap));
  if (n1 != 0) {
    p.n1 = n1;
    p.n2 = n2;
    p.core = FrameCore::kFourStep;
  }
  return p;
}

FramePlan make_ept_frame_plan(Precision prec, int n_fft, int hop, int pad, int sig_len,
                              int n_frames, int output_kind, double eps, Precision out_prec,
                              int smem_cap, int tpf_req) {
  FramePlan p = base_plan(prec, n_fft, hop, pad, sig_len, n_frames, output_kind, eps, out_prec);
  p.ept = 8;
  p.fpb = 1;
  p.core = FrameCore::kMixed;
  p.twiddles_staged = false;
  const bool odd = n_fft % 2 != 0;
  // An odd length has no half-length packing, so it is transformed at full length, with two real
  // frames sharing one complex row.
  p.two_for_one = odd;

  const int len = odd ? n_fft : n_fft / 2;
  int leftover = 1;
  const RadixList radices = factorize_fft_radices(len, false, leftover);
  const int r = radices.empty() ? 2 : *std::min_element(radices.begin(), radices.end());
  if (r >= 7) {
    p.tpf = std::min(std::max(len, 1), 256);
  } else {
    const int t = std::max(1, len / r);
    // Rounds up to whole groups of 32: len = 600 with smallest radix 3 gives 200, then 224
    // threads.
    p.tpf = std::clamp((t + 31) / 32 * 32, 32, 256);
  }
  if (tpf_req > 0) p.tpf = std::min(tpf_req, 1024);

  // Unlike the power-of-two planner there is no default cap here, so a smem_cap of 0 leaves the
  // mixed core in place at any length.
  if (smem_cap > 0 && static_cast<std::int64_t>(complex_elem_bytes(prec)) *
                              (static_cast<std::int64_t>(len) + rader_scratch_elems(len)) >
                          smem_cap) {
    p.core = FrameCore::kFourStep;
    if (!odd) {
      const auto [n1, n2] = four_step_split(len, prec, static_cast<unsigned>(smem_cap));
      p.n1 = n1;
      p.n2 = n2;
    }
  }
  return p;
}

}  // namespace wispen
