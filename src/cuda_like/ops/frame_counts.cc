// Frame counts. The hop and n_fft checks come after the two length checks (whose order callers
// see) and before any division; counts past 32 bits are refused instead of being truncated into
// a small or negative frame count that would size a buffer wrongly.
#include "cuda_like/ops/frame_counts.h"

#include <limits>
#include <stdexcept>

#include "common/checks.h"

namespace wispen {
namespace {

constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

// Throws std::invalid_argument name + suffix; the message is built only when refusing.
[[noreturn]] void refuse(const std::string& name, const char* suffix) {
  throw std::invalid_argument(name + suffix);
}

void check_hop_and_size(std::int32_t n_fft, std::int32_t hop, const std::string& name) {
  if (hop < 1) refuse(name, ": hop must be at least 1");
  if (n_fft < 1) refuse(name, ": n_fft must be at least 1");
}

}  // namespace

std::int32_t padded_frame_count(std::int64_t length, std::int32_t n_fft, std::int32_t hop,
                                std::int32_t pad, const std::string& name) {
  if (pad > 0 && length <= pad) refuse(name, ": signal length must exceed pad for reflect padding");
  const std::int64_t padded = length + 2 * static_cast<std::int64_t>(pad);
  if (padded < n_fft) refuse(name, ": signal too short for n_fft");
  check_hop_and_size(n_fft, hop, name);
  if (padded > kInt32Max) refuse(name, ": signal too long");
  return static_cast<std::int32_t>((padded - n_fft) / hop) + 1;
}

std::int64_t rms_frame_count(std::int64_t n, std::int32_t n_fft, std::int32_t hop, bool center) {
  if (!center && n < n_fft) {
    refuse("input of " + std::to_string(n), " samples is shorter than n_fft with center=False");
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
