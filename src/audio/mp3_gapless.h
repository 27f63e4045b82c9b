// The gapless description of an MP3 stream: where its ID3v2 tag ends, and what the first
// frame's Xing/Info tag and its LAME fields say about the frames that are not audio. dr_mp3
// reads none of this, so it would return the tag's own frame as silence, then the encoder's
// delay and the decoder's 529-frame lag, and the padding at the end; the decoder's output is
// trimmed by these counts so that every MP3 path gives the same timeline.
#pragma once

#include <cstdint>

namespace wispen::audio {

struct Mp3Gapless {
  std::int64_t audio_start = 0;  // first byte after an ID3v2 tag (0 without one)
  std::int64_t skip_frames = 0;  // decoded frames to drop at the start
  std::int64_t trim_frames = 0;  // decoded frames to drop at the end
};

// The decoder's lag: decoded output trails the encoder's input by this many frames.
inline constexpr std::int64_t kMp3DecoderDelay = 529;

// Reads the ID3v2 tag size and the first frame's Xing/Info and LAME fields from `size` bytes
// at `data`; never reads outside them. A stream without an Info/Xing tag is not trimmed; one
// without a LAME tag loses only the tag's frame.
Mp3Gapless parse_mp3_gapless(const unsigned char* data, std::int64_t size);

// Frames left of `decoded` frames after trimming, never below 0.
std::int64_t mp3_trimmed_frames(const Mp3Gapless& gapless, std::int64_t decoded);

}  // namespace wispen::audio
