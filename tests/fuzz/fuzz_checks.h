// What the fuzz targets of the audio decoders share: the first byte of an input picks the
// decode range and the rest is the image, so the fuzzer explores ranges and bytes together;
// every result is checked for the shape callers rely on, and a failed check aborts (libFuzzer
// then keeps the input).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "audio/audio_types.h"

namespace wispen::fuzz {

// An image with the decode range its leading byte selects.
struct FuzzInput {
  const unsigned char* image = nullptr;
  std::int64_t size = 0;
  double offset = 0.0;
  double duration = -1.0;

  // The decode options of this input: its range, one decoding thread.
  audio::DecodeOptions options() const {
    audio::DecodeOptions decode;
    decode.offset = offset;
    decode.duration = duration;
    decode.threads = 1;
    return decode;
  }
};

// Bits 0-2 pick the offset and bits 3-5 the duration (negative and NaN durations read to the
// end, NaN and negative offsets start at frame 0); bits 6-7 are left to the target.
inline FuzzInput split_input(const std::uint8_t* data, std::size_t size) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  static constexpr double kOffsets[8] = {0.0, 0.001, 0.01, 0.5, 1e9, -1.0, kNaN, 3e-5};
  static constexpr double kDurations[8] = {-1.0, 0.0, 0.002, 0.05, 1.0, 1e12, kNaN, kInf};
  FuzzInput input;
  if (size == 0) return input;
  input.offset = kOffsets[data[0] & 7];
  input.duration = kDurations[(data[0] >> 3) & 7];
  input.image = data + 1;
  input.size = static_cast<std::int64_t>(size - 1);
  return input;
}

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

inline void require(bool ok, const char* what) {
  if (!ok) fail(what);
}

// A decode result: whole frames of `channels` samples, none when nothing was decoded.
template <class Decoded>
void check_decoded(const Decoded& decoded) {
  require(decoded.frames >= 0, "negative frame count");
  require(decoded.channels >= 0, "negative channel count");
  require(decoded.samples.size() ==
              static_cast<std::size_t>(decoded.frames) * static_cast<std::size_t>(decoded.channels),
          "sample count is not frames * channels");
}

// Runs `decode`; a malformed image may end in std::runtime_error (the decoders' error type)
// and nothing else.
template <class Decode>
void decode_or_refuse(const Decode& decode) {
  try {
    decode();
  } catch (const std::runtime_error&) {
  }
}

}  // namespace wispen::fuzz
