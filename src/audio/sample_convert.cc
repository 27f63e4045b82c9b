/*
 * Converts samples between int16 and float32, mixes channels down to mono and reorders planar
 * data. Callers supply output buffers of the right size, except for interleave_planar, which
 * resizes its vector. The two directions use different scales, 32768 into float and 32767 back, so
 * a round trip can change a sample: 16384 becomes 0.5, then 16383.5, then 16383.
 */
#include "audio/sample_convert.h"

#include <cmath>
#include <cstring>

namespace wispen::audio {

namespace {
// A power of two, so scaling an int16 is exact in float32: -32768 gives -1.0, and 32767 stays just
// below 1.0.
constexpr float kInt16Scale = 1.0f / 32768.0f;
// Joins the halving of a stereo mix with the int16 scale: 16384 and 8192 sum to 24576, which gives
// 0.375.
constexpr float kInt16PairScale = 1.0f / 65536.0f;
}  // namespace

void int16_to_float(const std::int16_t* in, float* out, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) out[i] = static_cast<float>(in[i]) * kInt16Scale;
}

void int16_bytes_to_float(const unsigned char* in, float* out, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) {
    std::int16_t sample;
    // Reading through a cast pointer would be undefined at an odd address; memcpy works at any.
    std::memcpy(&sample, in + 2 * i, sizeof sample);
    out[i] = static_cast<float>(sample) * kInt16Scale;
  }
}

void deinterleave_stereo_int16(const std::int16_t* src, float* left, float* right,
                               std::int64_t frames) {
  for (std::int64_t i = 0; i < frames; ++i) {
    left[i] = static_cast<float>(src[2 * i]) * kInt16Scale;
    right[i] = static_cast<float>(src[2 * i + 1]) * kInt16Scale;
  }
}

void mono_from_stereo(const float* in, float* out, std::int64_t frames) {
  for (std::int64_t t = 0; t < frames; ++t) out[t] = (in[2 * t] + in[2 * t + 1]) * 0.5f;
}

void mono_from_stereo_int16(const std::int16_t* in, float* out, std::int64_t frames) {
  for (std::int64_t t = 0; t < frames; ++t) {
    out[t] = (static_cast<float>(in[2 * t]) + static_cast<float>(in[2 * t + 1])) * kInt16PairScale;
  }
}

void mono_mix(const float* in, std::int32_t channels, float* out, std::int64_t frames) {
  if (channels == 2) return mono_from_stereo(in, out, frames);
  // For counts such as 3 the reciprocal is itself rounded, so dividing the sum instead could
  // change the last bit of a result.
  const float reciprocal = 1.0f / static_cast<float>(channels);
  for (std::int64_t t = 0; t < frames; ++t) {
    const float* frame = in + t * channels;
    float sum = 0.0f;
    for (std::int32_t c = 0; c < channels; ++c) sum += frame[c];
    out[t] = sum * reciprocal;
  }
}

void mono_mix_int16(const std::int16_t* in, std::int32_t channels, float* out,
                    std::int64_t frames) {
  if (channels == 2) return mono_from_stereo_int16(in, out, frames);
  const float factor = (1.0f / static_cast<float>(channels)) * kInt16Scale;
  for (std::int64_t t = 0; t < frames; ++t) {
    const std::int16_t* frame = in + t * channels;
    float sum = 0.0f;
    for (std::int32_t c = 0; c < channels; ++c) sum += static_cast<float>(frame[c]);
    out[t] = sum * factor;
  }
}

void interleave_planar(const float* planar, std::int32_t channels, std::int64_t frames,
                       std::vector<float>& out) {
  // The resize may reallocate, so planar must not point into out.
  out.resize(static_cast<std::size_t>(channels) * static_cast<std::size_t>(frames));
  for (std::int32_t c = 0; c < channels; ++c) {
    const float* plane = planar + c * frames;
    for (std::int64_t t = 0; t < frames; ++t) out[t * channels + c] = plane[t];
  }
}

void float_to_int16(const float* in, std::int16_t* out, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) {
    // Full scale is symmetric: 1.0 gives 32767 and -1.0 gives -32767. -32768 takes input below
    // -1.0, such as -1.5, which scales to -49150.5 and is clamped.
    const float scaled = 32767.0f * in[i];
    // The comparisons are written so that NaN falls to the lower bound.
    const float clamped = scaled < 32767.0f ? (scaled > -32768.0f ? scaled : -32768.0f) : 32767.0f;
    // Clamping comes before the cast because converting an out-of-range float to int16 is
    // undefined.
    out[i] = std::isnan(scaled) ? std::int16_t{-32768} : static_cast<std::int16_t>(clamped);
  }
}

}  // namespace wispen::audio
