// Frame counts. The hop and n_fft checks come after the two length checks (whose order callers
// see) and before any division; counts past 32 bits are refused instead of being truncated into
// a small or negative frame count that would size a buffer wrongly.
#include "cuda_like/ops/frame_counts.h"

#include <limits>

#include "common/checks.h"

namespace wispen {
namespace {

constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

void check_hop_and_size(std::int32_t n_fft, std::int32_t hop, const std::string& name) {
  check_arg(hop >= 1, name + ": hop must be at least 1");
  check_arg(n_fft >= 1, name + ": n_fft must be at least 1");
}

}  // namespace

std::int32_t padded_frame_count(std::int64_t length, std::int32_t n_fft, std::int32_t hop,
                                std::int32_t pad, const std::string& name) {
  check_arg(!(pad > 0 && length <= pad),
            name + ": signal length must exceed pad for reflect padding");
  const std::int64_t padded = length + 2 * static_cast<std::int64_t>(pad);
  check_arg(padded >= n_fft, name + ": signal too short for n_fft");
  check_hop_and_size(n_fft, hop, name);
  check_arg(padded <= kInt32Max, name + ": signal too long");
  return static_cast<std::int32_t>((padded - n_fft) / hop) + 1;
}

std::int64_t rms_frame_count(std::int64_t n, std::int32_t n_fft, std::int32_t hop, bool center) {
  if (!center) {
    check_arg(n >= n_fft,
              "input of " + std::to_string(n) + " samples is shorter than n_fft with center=False");
  }
  check_hop_and_size(n_fft, hop, "rms");
  if (center) return (n - n_fft % 2) / hop + 1;
  return (n - n_fft) / hop + 1;
}

std::int64_t istft_output_length(std::int32_t frames, std::int32_t n_fft, std::int32_t hop,
                                 bool center, std::int64_t length) {
  const std::int64_t full = static_cast<std::int64_t>(frames - 1) * hop + n_fft;
  const std::int64_t pad = center ? n_fft / 2 : 0;
  if (length <= 0) length = full - 2 * pad;
  const std::int64_t out = length < full - pad ? length : full - pad;
  check_arg(out <= kInt32Max, "istft: signal too long");
  return out;
}

std::uint64_t checked_numel(std::span<const std::int64_t> shape) {
  std::uint64_t product = 1;
  for (const std::int64_t d : shape) {
    check_arg(d >= 0, "array dimension must be non-negative");
    if (d == 0) {
      product = 0;
      continue;
    }
    const auto ud = static_cast<std::uint64_t>(d);
    check_arg<std::overflow_error>(product <= std::numeric_limits<std::uint64_t>::max() / ud,
                                   "array size overflows");
    product *= ud;
  }
  return product;
}

}  // namespace wispen
