// Fuzz target of the MP3 stream reader's frame walk and seeks over memory images: the walk
// counts what the library's own count does, and a seek (from a few frames before its target
// through the walk, or from the start) followed by a read gives finite samples (within [-1, 1]
// from the 16-bit decoder) and never returns more than asked. The leading byte picks two of the
// seek targets, in eighths of the stream (the end and a point just past where the walk is used
// come first), and with bit 6 the 16-bit decoder instead of the float one.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/dr_libs.h"
#include "audio/mp3_gapless.h"
#include "fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned char* image = data + 1;
  const auto bytes = static_cast<std::int64_t>(size - 1);
  const wispen::audio::Mp3Gapless gapless = wispen::audio::parse_mp3_gapless(image, bytes);
  const bool s16 = (data[0] & 0x40) != 0;
  const auto audio_bytes = static_cast<size_t>(bytes - gapless.audio_start);
  wispen_drmp3* mp3 = s16 ? wispen_drmp3_open_memory_s16(image + gapless.audio_start, audio_bytes)
                          : wispen_drmp3_open_memory(image + gapless.audio_start, audio_bytes);
  if (mp3 == nullptr) return 0;
  const std::uint64_t counted = wispen_drmp3_frame_count(mp3);
  const std::uint64_t indexed = wispen_drmp3_index_frames(mp3);
  wispen::fuzz::require(indexed == 0 || indexed == counted, "frame walk and count disagree");
  const std::uint32_t channels = wispen_drmp3_format(mp3).channels;
  std::vector<float> out(static_cast<std::size_t>(channels) * 1152);
  const std::uint64_t targets[] = {indexed > 0 ? indexed - 1 : 0, std::uint64_t{4609},
                                   indexed * (data[0] & 7) / 8, indexed * ((data[0] >> 3) & 7) / 8,
                                   indexed + 100};
  for (const std::uint64_t target : targets) {
    if (!wispen_drmp3_seek(mp3, target)) continue;
    const std::uint64_t got = wispen_drmp3_read_f32(mp3, 1152, out.data());
    wispen::fuzz::require(got <= 1152, "read more frames than asked");
    for (std::uint64_t i = 0; i < got * channels; ++i) {
      wispen::fuzz::require(std::isfinite(out[i]), "MP3 sample not finite");
      wispen::fuzz::require(!s16 || std::fabs(out[i]) <= 1.0f, "16-bit MP3 sample outside [-1, 1]");
    }
  }
  wispen_drmp3_close(mp3);
  return 0;
}
