// Picks the container of an input from its first bytes. Only the magic numbers of the formats
// with built-in decoders and the two FFmpeg families reported by name are recognised; anything
// else is "other" and goes to FFmpeg.
#pragma once

#include <cstdint>
#include <string>

#include "audio/audio_types.h"

namespace wispen::audio {

// Kind of the image of `size` bytes at `data` (fewer than 4 bytes: Other).
ContainerKind sniff_container_bytes(const unsigned char* data, std::int64_t size);

// Kind of the file at the UTF-8 path from its first 16 bytes (Other when it cannot be read).
ContainerKind sniff_container_file(const std::string& path);

}  // namespace wispen::audio
