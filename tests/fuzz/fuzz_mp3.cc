// Fuzz target of the MP3 decoder over memory images: the Info/LAME tag parser, the float and
// int16 decodes of the selected range and the stream probe. The float output is not clipped
// (crafted frames decode to any level), but every sample is finite; no decode holds more frames
// than the probe reports. Bit 7 of the leading byte adds the int16 decode.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "audio/mp3_decoder.h"
#include "audio/mp3_gapless.h"
#include "fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const wispen::fuzz::FuzzInput in = wispen::fuzz::split_input(data, size);
  if (in.image == nullptr) return 0;
  const wispen::audio::Mp3Gapless gapless = wispen::audio::parse_mp3_gapless(in.image, in.size);
  wispen::fuzz::require(gapless.audio_start >= 0 && gapless.audio_start <= in.size,
                        "audio start outside the image");
  wispen::fuzz::require(gapless.skip_frames >= 0 && gapless.trim_frames >= 0, "negative trim");
  const wispen::audio::InputSource input{"fuzz.mp3", in.image, in.size};
  const auto failure =
      (data[0] & 0x40) ? wispen::audio::OpenFailure::File : wispen::audio::OpenFailure::Buffer;
  std::int64_t total = -1;
  wispen::fuzz::decode_or_refuse([&] {
    const wispen::audio::StreamInfo info = wispen::audio::mp3_stream_info(input);
    wispen::fuzz::require(info.frames >= 0 && info.channels >= 0, "negative stream info");
    if (info.channels > 0) total = info.frames;
  });
  wispen::fuzz::decode_or_refuse([&] {
    const wispen::audio::DecodedAudio decoded =
        wispen::audio::load_mp3(input, in.options(), failure);
    wispen::fuzz::check_decoded(decoded);
    wispen::fuzz::require(total < 0 || decoded.frames <= total, "more frames than the probe");
    for (float v : decoded.samples) {
      wispen::fuzz::require(std::isfinite(v), "MP3 sample not finite");
    }
  });
  // The int16 decode (the decoder's 16-bit build): only on inputs with bit 7 set.
  if ((data[0] & 0x80) == 0) return 0;
  wispen::fuzz::decode_or_refuse([&] {
    const wispen::audio::DecodedAudioInt16 decoded =
        wispen::audio::load_mp3_int16(input, in.options());
    wispen::fuzz::check_decoded(decoded);
    wispen::fuzz::require(total < 0 || decoded.frames <= total, "more frames than the probe");
  });
  return 0;
}
