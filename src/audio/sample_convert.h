// Small sample conversions of the audio module: int16 to float32, stereo and n-channel mono
// mixes, planar/interleaved reordering and the float32 to int16 rounding of load results.
// Interleaved frame t of an n-channel signal holds samples t*n .. t*n + n - 1. The loops are
// plain so the compiler vectorises them; every result equals the scalar formula it documents.
#pragma once

#include <cstdint>
#include <vector>

namespace wispen::audio {

// out[i] = in[i] * 2^-15.
void int16_to_float(const std::int16_t* in, float* out, std::int64_t n);

// The same for samples read from a byte image without 2-byte alignment: out[i] = (the 16-bit
// integer in the host's byte order at bytes 2i, 2i+1) * 2^-15.
void int16_bytes_to_float(const unsigned char* in, float* out, std::int64_t n);

// left[i] = src[2i] * 2^-15, right[i] = src[2i+1] * 2^-15.
void deinterleave_stereo_int16(const std::int16_t* src, float* left, float* right,
                               std::int64_t frames);

// out[t] = (L + R) * 0.5 in float32.
void mono_from_stereo(const float* in, float* out, std::int64_t frames);

// out[t] = (float(L) + float(R)) * 2^-16.
void mono_from_stereo_int16(const std::int16_t* in, float* out, std::int64_t frames);

// out[t] = (sum of the frame's channels, left to right, in float32) * float32(1 / channels);
// for two channels the same as mono_from_stereo.
void mono_mix(const float* in, std::int32_t channels, float* out, std::int64_t frames);

// The int16 twin of mono_mix: out[t] = float32 sum of float(samples) * (float32(1 / channels)
// * 2^-15) (two channels: mono_from_stereo_int16).
void mono_mix_int16(const std::int16_t* in, std::int32_t channels, float* out, std::int64_t frames);

// Resizes out to channels*frames and sets out[t*channels + c] = planar[c*frames + t].
void interleave_planar(const float* planar, std::int32_t channels, std::int64_t frames,
                       std::vector<float>& out);

// truncate(min(max(32767 * x, -32768), 32767)) for each sample; NaN gives -32768.
void float_to_int16(const float* in, std::int16_t* out, std::int64_t n);

}  // namespace wispen::audio
