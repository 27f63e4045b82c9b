// Fuzz target of the FLAC decoder over memory images: the float decode of the selected range
// and the stream-info probe. FLAC holds integers only, so every float sample lies in [-1, 1].
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "audio/flac_decoder.h"
#include "fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const wispen::fuzz::FuzzInput in = wispen::fuzz::split_input(data, size);
  if (in.image == nullptr) return 0;
  const wispen::audio::InputSource input{"fuzz.flac", in.image, in.size};
  const auto failure =
      (data[0] & 0x40) ? wispen::audio::OpenFailure::File : wispen::audio::OpenFailure::Buffer;
  wispen::fuzz::decode_or_refuse([&] {
    const wispen::audio::DecodedAudio decoded =
        wispen::audio::load_flac(input, in.options(), failure);
    wispen::fuzz::check_decoded(decoded);
    for (float v : decoded.samples) {
      wispen::fuzz::require(std::fabs(v) <= 1.0f, "FLAC sample outside [-1, 1]");
    }
  });
  // Stream info either refuses the input (a rate or layout it cannot have) or describes it.
  wispen::fuzz::decode_or_refuse([&] {
    const wispen::audio::StreamInfo info = wispen::audio::flac_stream_info(input);
    wispen::fuzz::require(info.frames >= 0 && info.channels >= 0, "negative stream info");
  });
  return 0;
}
