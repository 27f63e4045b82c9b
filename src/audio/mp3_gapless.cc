#include "audio/mp3_gapless.h"

#include <algorithm>
#include <cstring>

namespace wispen::audio {

namespace {

std::uint32_t big_endian32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// Bytes of an ID3v2 tag at the start (header, body and footer), 0 without one.
std::int64_t id3v2_bytes(const unsigned char* data, std::int64_t size) {
  if (size < 10 || std::memcmp(data, "ID3", 3) != 0) return 0;
  std::int64_t body = 0;
  for (int i = 6; i < 10; ++i) body = (body << 7) | (data[i] & 0x7f);
  const std::int64_t total = body + 10 + ((data[5] & 0x10) != 0 ? 10 : 0);
  return std::min(total, size);
}

// The encoder names that start the LAME fields.
bool lame_fields_follow(const unsigned char* name) {
  return std::memcmp(name, "LAME", 4) == 0 || std::memcmp(name, "Lavc", 4) == 0 ||
         std::memcmp(name, "Lavf", 4) == 0;
}

}  // namespace

Mp3Gapless parse_mp3_gapless(const unsigned char* data, std::int64_t size) {
  Mp3Gapless gapless;
  if (data == nullptr || size <= 0) return gapless;
  gapless.audio_start = id3v2_bytes(data, size);
  const unsigned char* frame = data + gapless.audio_start;
  const std::int64_t left = size - gapless.audio_start;
  if (left < 4 || frame[0] != 0xFF || (frame[1] & 0xE0) != 0xE0) return gapless;
  const int version = (frame[1] >> 3) & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
  const int layer = (frame[1] >> 1) & 3;    // 1 layer III
  if (version == 1 || layer != 1) return gapless;
  const bool mono = (frame[3] >> 6) == 3;
  const bool mpeg1 = version == 3;
  const std::int64_t side_info = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
  const std::int64_t frame_frames = mpeg1 ? 1152 : 576;
  std::int64_t at = 4 + side_info;
  if (left < at + 8) return gapless;
  if (std::memcmp(frame + at, "Xing", 4) != 0 && std::memcmp(frame + at, "Info", 4) != 0) {
    return gapless;
  }
  const std::uint32_t flags = big_endian32(frame + at + 4);
  at += 8;
  if (flags & 1) at += 4;    // frame count
  if (flags & 2) at += 4;    // byte count
  if (flags & 4) at += 100;  // seek table
  if (flags & 8) at += 4;    // quality
  gapless.skip_frames = frame_frames;
  // The LAME fields: a 9-byte encoder name, then 12 bytes up to the 24-bit delay/padding word.
  // LAME writes them, and so does FFmpeg's muxer (under its own name) over any encoder.
  if (left < at + 24 || !lame_fields_follow(frame + at)) return gapless;
  const unsigned char* word = frame + at + 21;
  const std::int64_t delay = (std::int64_t{word[0]} << 4) | (word[1] >> 4);
  const std::int64_t padding = (std::int64_t{word[1] & 0x0f} << 8) | word[2];
  gapless.skip_frames += delay + kMp3DecoderDelay;
  gapless.trim_frames = std::max<std::int64_t>(padding - kMp3DecoderDelay, 0);
  return gapless;
}

std::int64_t mp3_trimmed_frames(const Mp3Gapless& gapless, std::int64_t decoded) {
  return std::max<std::int64_t>(decoded - gapless.skip_frames - gapless.trim_frames, 0);
}

}  // namespace wispen::audio
