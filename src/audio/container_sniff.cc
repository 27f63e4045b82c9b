#include "audio/container_sniff.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace wispen::audio {

namespace {

bool starts_with(const unsigned char* data, const char* magic, std::size_t length) {
  return std::memcmp(data, magic, length) == 0;
}

}  // namespace

ContainerKind sniff_container_bytes(const unsigned char* data, std::int64_t size) {
  if (data == nullptr || size < 4) return ContainerKind::Other;
  if (starts_with(data, "RIFF", 4)) {
    // RIFF also carries AVI, WebP, MIDI and other forms; only the WAVE form is ours to decode
    // (an image too short to name its form is left to the WAV decoder to refuse).
    return size >= 12 && !starts_with(data + 8, "WAVE", 4) ? ContainerKind::Other
                                                           : ContainerKind::Wav;
  }
  if (starts_with(data, "RF64", 4) || starts_with(data, "riff", 4)) return ContainerKind::Wav;
  if (starts_with(data, "fLaC", 4)) return ContainerKind::Flac;
  if (starts_with(data, "OggS", 4)) return ContainerKind::Ogg;
  if (size > 7 && starts_with(data + 4, "ftyp", 4)) return ContainerKind::Mp4;
  if (starts_with(data, "ID3", 3)) return ContainerKind::Mp3;
  // A 12-bit sync word with layer bits 00 starts an ADTS AAC stream, which is not MP3.
  const bool adts = data[0] == 0xFF && (data[1] & 0xF6) == 0xF0;
  if (data[0] == 0xFF && data[1] >= 0xE0 && !adts) return ContainerKind::Mp3;
  return ContainerKind::Other;
}

ContainerKind sniff_container_file(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                       &std::fclose);
  if (!file) return ContainerKind::Other;
  unsigned char head[16];
  const std::size_t got = std::fread(head, 1, sizeof head, file.get());
  return sniff_container_bytes(head, static_cast<std::int64_t>(got));
}

}  // namespace wispen::audio
