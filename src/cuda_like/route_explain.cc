#include "cuda_like/route_explain.h"

#include <algorithm>
#include <array>
#include <climits>
#include <stdexcept>
#include <string>

#include "codegen/kernels/fft_radix_plan.h"
#include "codegen/kernels/frame_plan.h"
#include "common/checks.h"
#include "cuda_like/pow2.h"
#include "cuda_like/routes.h"
#include "cuda_like/tune.h"
#include "engine/fft/bluestein.h"
#include "gpu_backend.h"

namespace wispen {
namespace {

enum class ExplainedOp { kStft, kMel, kIstft, kFft, kRfft };

struct ExplainedOpName {
  std::string_view name;
  ExplainedOp op;
};

constexpr std::array<ExplainedOpName, 5> kExplainedOps{{
    {"stft", ExplainedOp::kStft},
    {"mel", ExplainedOp::kMel},
    {"istft", ExplainedOp::kIstft},
    {"fft", ExplainedOp::kFft},
    {"rfft", ExplainedOp::kRfft},
}};

const ExplainedOpName* find_explained_op(std::string_view op) {
  for (const ExplainedOpName& entry : kExplainedOps) {
    if (entry.name == op) return &entry;
  }
  return nullptr;
}

// The frame FFT of the real-frame operations is the half-length complex FFT of an even frame.
bool halves_even_frames(ExplainedOp op) {
  return op != ExplainedOp::kFft;
}

std::string core_name(FrameCore core) {
  switch (core) {
    case FrameCore::kCooleyTukey:
      return "cooley_tukey";
    case FrameCore::kWarp:
      return "warp";
    case FrameCore::kMixed:
      return "mixed";
    case FrameCore::kEpt16:
      return "ept16";
    case FrameCore::kFourStep:
      return "four_step";
  }
  return "?";
}

// The shared bytes of an n-point frame FFT with its Rader scratch (n / p · (p + 1) extra
// elements for a Rader prime p), counted in 64 bits: for lengths near 2^31 the 32-bit count
// of the kernel planners would overflow.
std::int64_t frame_fft_smem_bytes(std::int32_t n, Precision prec) {
  const std::int64_t p = largest_rader_prime(n);
  const std::int64_t scratch = p == 0 ? 0 : std::int64_t{n} / p * (p + 1);
  return (std::int64_t{n} + scratch) * complex_elem_bytes(prec);
}

// Lengths whose shared-byte count fits the planners' 32-bit arithmetic; only these are handed
// to the planners that count in int (the split search, the fused-route fit).
bool planner_countable(std::int64_t smem_bytes) {
  return smem_bytes <= INT_MAX;
}

void explain_frame_plan(RouteExplanation& out, std::int32_t n_fft, bool odd, std::int64_t smem,
                        Precision prec, device_handle_t dev) {
  if (!planner_countable(smem)) {
    // A frame FFT that no shared memory holds, and whose size the planners cannot count: what
    // they answer for every frame FFT that does not fit, the staged route with no split.
    out.push_back({"core", core_name(FrameCore::kFourStep)});
    out.push_back({"staged", true});
    out.push_back({"two_for_one", odd});
    out.push_back({"n1", std::int64_t{0}});
    out.push_back({"n2", std::int64_t{0}});
    return;
  }
  // A frame shape the operation could be called with: quarter hop, centred padding, eight
  // frames. The frame planners take lengths from 1 on; a smaller n_fft is explained as 1.
  const std::int32_t n = std::max(n_fft, 1);
  const std::int32_t hop = std::max(n / 4, 1);
  const std::int32_t sig_len = n > INT_MAX / 8 ? INT_MAX : 8 * n;
  const FramePlan plan =
      make_stft_frame_plan(prec, n, hop, n / 2, sig_len, 8, 0, 1e-10, dev, ShapeHint{});
  out.push_back({"core", core_name(plan.core)});
  out.push_back({"staged", plan.core == FrameCore::kFourStep});
  out.push_back({"two_for_one", plan.two_for_one});
  out.push_back({"n1", std::int64_t{plan.n1}});
  out.push_back({"n2", std::int64_t{plan.n2}});
}

void explain_istft(RouteExplanation& out, std::int32_t n_fft, bool odd, bool pow2,
                   std::int64_t smem, Precision prec, device_handle_t dev) {
  // The fused inverse route runs when the frame FFT fits (the length counted as frame_len,
  // which is the inverse STFT's per-frame FFT length) and needs no Bluestein.
  const bool fits = planner_countable(smem) && route_fits_smem(std::max(n_fft, 1), prec, dev);
  out.push_back({"core", std::string(fits ? (pow2 ? "cooley_tukey" : "mixed") : "four_step")});
  out.push_back({"staged", !fits});
  out.push_back({"two_for_one", odd});
}

void explain_fft(RouteExplanation& out, std::int32_t frame_len, bool pow2, bool bluestein,
                 std::int64_t smem, Precision prec, int limit) {
  std::string name = pow2 ? "cooley_tukey" : bluestein ? "bluestein" : "mixed";
  if (smem > limit && planner_countable(smem)) {
    const auto [n1, n2] = four_step_split(frame_len, prec, static_cast<unsigned>(limit));
    if (n1 != 0) {
      out.push_back({"n1", std::int64_t{n1}});
      out.push_back({"n2", std::int64_t{n2}});
      name = "four_step";
    }
  }
  const bool staged = name == "four_step";
  out.push_back({"core", std::move(name)});
  out.push_back({"staged", staged});
}

}  // namespace

RouteExplanation explain_route(std::string_view op, std::int32_t n_fft, std::int32_t prec,
                               std::int32_t device) {
  const device_handle_t dev = ensure_device(device);
  const Precision pc = prec == 2 ? Precision::kDouble : Precision::kFloat;
  const ExplainedOpName* known = find_explained_op(op);

  const bool odd = n_fft % 2 != 0;
  const bool pow2 = n_fft >= 2 && is_pow2(n_fft);  // one point is no power-of-two route
  std::int32_t frame_len = n_fft;
  if (known != nullptr && halves_even_frames(known->op) && !odd) frame_len = n_fft / 2;
  frame_len = std::max(frame_len, 1);

  int leftover = 1;
  const RadixList schedule = factorize_fft_radices(frame_len, false, leftover);
  const bool bluestein = needs_bluestein(frame_len);
  const std::int64_t smem = frame_fft_smem_bytes(frame_len, pc);
  const int limit = max_shared_per_block(dev);

  RouteExplanation out;
  out.push_back({"op", std::string(op)});
  out.push_back({"n_fft", std::int64_t{n_fft}});
  out.push_back({"odd", odd});
  out.push_back({"pow2", pow2});
  out.push_back({"frame_len", std::int64_t{frame_len}});
  out.push_back({"schedule", schedule});
  out.push_back({"rader_prime", std::int64_t{largest_rader_prime(frame_len)}});
  out.push_back({"bluestein", bluestein});
  out.push_back({"bluestein_m", std::int64_t{bluestein ? bluestein_length(frame_len) : 0}});
  out.push_back({"smem", smem});
  out.push_back({"smem_cap", std::int64_t{limit}});

  check_arg(known != nullptr, "route_explain: unknown op " + std::string(op));
  switch (known->op) {
    case ExplainedOp::kStft:
    case ExplainedOp::kMel:
      explain_frame_plan(out, n_fft, odd, smem, pc, dev);
      break;
    case ExplainedOp::kIstft:
      explain_istft(out, n_fft, odd, pow2, smem, pc, dev);
      break;
    case ExplainedOp::kFft:
    case ExplainedOp::kRfft:
      explain_fft(out, frame_len, pow2, bluestein, smem, pc, limit);
      break;
  }
  return out;
}

}  // namespace wispen
