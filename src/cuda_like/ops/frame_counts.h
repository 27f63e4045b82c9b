// The sizes every GPU driver derives from its arguments before it allocates or launches
// anything: frame counts, the inverse STFT's output length and an array's element count. Their
// failures are the first argument errors a caller sees, so the checks run in a fixed order and
// the messages begin with the operation. Pure functions, no device.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace wispen {

// Frames of a signal of `length` samples padded by `pad` at both ends (pad = n_fft / 2 when
// centred, else 0): (length + 2·pad − n_fft) / hop + 1. Throws std::invalid_argument, in this
// order: name + ": signal length must exceed pad for reflect padding" (pad > 0, length <= pad),
// name + ": signal too short for n_fft", name + ": hop must be at least 1", name + ": n_fft
// must be at least 1", and name + ": signal too long" when the padded length or the count does
// not fit in 32 bits.
std::int32_t padded_frame_count(std::int64_t length, std::int32_t n_fft, std::int32_t hop,
                                std::int32_t pad, const std::string& name);

// Frames of the rms operation. Centred: (n − n_fft mod 2) / hop + 1 without a length check;
// otherwise "input of <n> samples is shorter than n_fft with center=False" when n < n_fft, else
// (n − n_fft) / hop + 1. Refuses hop < 1 and n_fft < 1 ("rms: hop must be at least 1", "rms:
// n_fft must be at least 1").
std::int64_t rms_frame_count(std::int64_t n, std::int32_t n_fft, std::int32_t hop, bool center);

// Output samples of an inverse STFT: the requested length (the natural one, full − 2·pad, when
// length <= 0), at most full − pad, where full = (frames − 1)·hop + n_fft. Throws
// std::invalid_argument "istft: signal too long" when the result does not fit in 32 bits.
std::int64_t istft_output_length(std::int32_t frames, std::int32_t n_fft, std::int32_t hop,
                                 bool center, std::int64_t length);

// Product of the dimensions; std::invalid_argument "array dimension must be non-negative" for a
// negative one, std::overflow_error "array size overflows" past 64 unsigned bits.
std::uint64_t checked_numel(std::span<const std::int64_t> shape);

}  // namespace wispen
