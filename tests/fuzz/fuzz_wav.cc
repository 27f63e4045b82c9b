// Fuzz target of the WAV, RF64 and W64 decoder over memory images: the float, int16 and planar
// decodes of the selected range and the header probe. Decoded sample blocks must never exceed
// what the image can hold (at most 8 samples per byte, for 4-bit ADPCM in stereo, plus slack).
#include <cstddef>
#include <cstdint>

#include "audio/wav_decoder.h"
#include "fuzz_checks.h"

namespace {

using wispen::audio::InputSource;
using wispen::audio::OpenFailure;

template <class Decoded>
void check_wav(const Decoded& decoded, std::int64_t image_size) {
  wispen::fuzz::check_decoded(decoded);
  wispen::fuzz::require(
      decoded.samples.size() <= 8 * static_cast<std::size_t>(image_size) + (std::size_t{1} << 20),
      "more samples than the image can hold");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const wispen::fuzz::FuzzInput in = wispen::fuzz::split_input(data, size);
  if (in.image == nullptr) return 0;
  const InputSource input{"fuzz.wav", in.image, in.size};
  const OpenFailure failure = (data[0] & 0x40) ? OpenFailure::File : OpenFailure::Buffer;
  wispen::fuzz::decode_or_refuse(
      [&] { check_wav(wispen::audio::load_wav(input, in.options(), failure), in.size); });
  wispen::fuzz::decode_or_refuse(
      [&] { check_wav(wispen::audio::load_wav_int16(input, in.options()), in.size); });
  wispen::fuzz::decode_or_refuse(
      [&] { check_wav(wispen::audio::load_wav_planar(input, in.options()), in.size); });
  // Stream info either refuses the input (a rate or layout it cannot have) or describes it.
  wispen::fuzz::decode_or_refuse([&] {
    const wispen::audio::StreamInfo info = wispen::audio::wav_stream_info(input);
    wispen::fuzz::require(info.frames >= 0 && info.channels >= 0, "negative stream info");
  });
  return 0;
}
