// Builds small WAV images for the audio tests.
#pragma once

#include <cstdint>
#include <vector>

namespace wispen::audio {
namespace {

using Bytes = std::vector<unsigned char>;

void put_u32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void put_u16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<unsigned char>(v));
  b.push_back(static_cast<unsigned char>(v >> 8));
}
void put_tag(Bytes& b, const char* tag) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(tag[i]));
}
// Only the Wave64 images need these (inline: not every test file builds one).
inline void put_u64(Bytes& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
// A Wave64 chunk GUID: the four-character tag, then the tail that all of them share.
inline void put_guid(Bytes& b, const char* tag) {
  static constexpr unsigned char kTail[12] = {0xF3, 0xAC, 0xD3, 0x11, 0x8C, 0xD1,
                                              0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};
  put_tag(b, tag);
  b.insert(b.end(), kTail, kTail + 12);
}

// A canonical RIFF/WAVE image of `frames` frames of a ramp; data_size overrides the data
// chunk's length field.
Bytes make_wav(std::uint16_t format, std::uint16_t bits, std::uint16_t channels,
               std::uint32_t frames, std::int64_t data_size = -1, std::uint32_t rate = 8000) {
  const std::uint32_t block = channels * bits / 8;
  const std::uint32_t bytes = frames * block;
  Bytes b;
  put_tag(b, "RIFF");
  put_u32(b, 36 + bytes);
  put_tag(b, "WAVE");
  put_tag(b, "fmt ");
  put_u32(b, 16);
  put_u16(b, format);
  put_u16(b, channels);
  put_u32(b, rate);
  put_u32(b, rate * block);
  put_u16(b, static_cast<std::uint16_t>(block));
  put_u16(b, bits);
  put_tag(b, "data");
  put_u32(b, data_size < 0 ? bytes : static_cast<std::uint32_t>(data_size));
  for (std::uint32_t i = 0; i < bytes; ++i) b.push_back(static_cast<unsigned char>(i * 7));
  return b;
}

}  // namespace
}  // namespace wispen::audio
