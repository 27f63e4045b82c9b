/*
 * Routes an input to a decoder or prober by its sniffed container kind and the requested stream,
 * then optionally converts the decoded result to another rate. The file and buffer routes share
 * one table of built-in kinds, and whatever falls outside it goes to FFmpeg. Decoding comes first
 * and resampling second, because the resampler reads the rate, channel count and frame count that
 * the decoder filled in. Nothing is kept between calls.
 */
#include "audio/load_dispatch.h"

#include <exception>
#include <stdexcept>
#include <string>

#include "audio/container_sniff.h"
#include "audio/flac_decoder.h"
#include "audio/libav_decode.h"
#include "audio/mp3_decoder.h"
#include "audio/resampler.h"
#include "audio/wav_decoder.h"

namespace wispen::audio {

namespace {

// Gates the helpers below, whose last return takes whatever kind is left: a kind added here also
// needs its own branch in them, or it would be read as WAV or probed as FLAC.
bool has_builtin_decoder(ContainerKind kind) {
  return kind == ContainerKind::Wav || kind == ContainerKind::Flac || kind == ContainerKind::Mp3;
}

DecodedAudio decode_builtin_buffer(ContainerKind kind, const unsigned char* data, std::int64_t size,
                                   const DecodeOptions& options) {
  // The path stays empty because the bytes have no file; OpenFailure::Buffer selects error text
  // that does not rely on one.
  const InputSource input{std::string(), data, size};
  if (kind == ContainerKind::Flac) return load_flac(input, options, OpenFailure::Buffer);
  if (kind == ContainerKind::Mp3) return load_mp3(input, options, OpenFailure::Buffer);
  return load_wav(input, options, OpenFailure::Buffer);
}

StreamInfo builtin_stream_info(const InputSource& input, ContainerKind kind) {
  if (kind == ContainerKind::Wav) return wav_stream_info(input);
  if (kind == ContainerKind::Mp3) return mp3_stream_info(input);
  return flac_stream_info(input);
}

}  // namespace

bool backend_allows_builtin(const std::string& backend) {
  return backend == "auto" || backend == "dr";
}

bool uses_builtin_decoder(ContainerKind kind, const DecodeOptions& options) {
  return has_builtin_decoder(kind) && options.stream == 0 && options.builtin_allowed;
}

DecodedAudio load_by_container(const InputSource& input, ContainerKind kind,
                               const DecodeOptions& options) {
  if (!uses_builtin_decoder(kind, options)) {
    // FFmpeg gets the path and not the mapped bytes, so it opens the file itself.
    return libav_decode_path(input.path, options.offset, options.duration, options.threads,
                             options.stream);
  }
  if (kind == ContainerKind::Flac) return load_flac(input, options, OpenFailure::File);
  if (kind == ContainerKind::Mp3) return load_mp3(input, options, OpenFailure::File);
  return load_wav(input, options, OpenFailure::File);
}

DecodedAudio load_buffer(const unsigned char* data, std::int64_t size, const DecodeOptions& options,
                         bool strict) {
  const ContainerKind kind = sniff_container_bytes(data, size);
  // Unlike uses_builtin_decoder, this test does not read builtin_allowed, so that option has no
  // effect on buffers.
  if (options.stream != 0 || !has_builtin_decoder(kind)) {
    return libav_decode_buffer(data, size, options.offset, options.duration, options.threads,
                               options.stream);
  }
  if (strict) return decode_builtin_buffer(kind, data, size, options);
  try {
    return decode_builtin_buffer(kind, data, size, options);
  } catch (const std::exception&) {
    // Stream 0 is certain here, since other streams left above. If FFmpeg fails too, its error is
    // the one the caller sees.
    return libav_decode_buffer(data, size, options.offset, options.duration, options.threads, 0);
  }
}

void resample_decoded(DecodedAudio& decoded, std::int32_t sr, std::int32_t recipe, bool serial) {
  // Rejecting rates of zero or below here keeps them out of the ratio check and the capacity
  // computation; such audio is returned unchanged.
  if (sr == decoded.samplerate || decoded.frames == 0 || decoded.samplerate <= 0) return;
  // Compared in 64 bits so the product cannot overflow. From 1 Hz, 1024 Hz still passes and 1025
  // Hz throws; from 8000 Hz the limit is 8192000 Hz.
  if (static_cast<std::int64_t>(sr) > kMaxResampleGrowth * decoded.samplerate) {
    throw std::runtime_error("wispen: resampling from " + std::to_string(decoded.samplerate) +
                             " Hz to " + std::to_string(sr) +
                             " Hz would make the output more than " +
                             std::to_string(kMaxResampleGrowth) + " times the decoded input");
  }
  const std::uint64_t capacity =
      resample_capacity(static_cast<std::uint64_t>(decoded.frames), decoded.samplerate, sr);
  FloatSamples out(static_cast<std::size_t>(capacity) * decoded.channels);
  const std::uint64_t n = resample_buffer(
      decoded.samples.data(), static_cast<std::uint64_t>(decoded.frames), out.data(), capacity,
      decoded.samplerate, sr, decoded.channels, recipe, serial);
  // The buffer was sized for the capacity, but only n frames were produced; the rest must go so
  // that the sample count equals frames times channels.
  out.resize(static_cast<std::size_t>(n) * decoded.channels);
  // Samples, rate and frame count change together, after the last step that can throw, so a failed
  // resample leaves the decoded audio as it was.
  decoded.samples = std::move(out);
  decoded.samplerate = sr;
  decoded.frames = static_cast<std::int64_t>(n);
}

StreamInfo path_stream_info(const InputSource& input, ContainerKind kind, std::int32_t stream) {
  const std::string& path = input.path;
  if (stream == 0 && has_builtin_decoder(kind)) {
    const StreamInfo info = builtin_stream_info(input, kind);
    // Probers signal failure through the channel count: mp3_stream_info, for one, returns an
    // unfilled StreamInfo when the decoder does not open.
    if (info.channels <= 0)
      throw_audio_error("dr", std::string("cannot open ") + container_name(kind) + " " + path);
    return info;
  }
  return libav_path_info(path, stream);
}

StreamInfo buffer_stream_info(const unsigned char* data, std::int64_t size, ContainerKind kind,
                              std::int32_t stream) {
  if (stream != 0 || !has_builtin_decoder(kind)) return libav_buffer_info(data, size, stream);
  const InputSource input{std::string(), data, size};
  StreamInfo info = builtin_stream_info(input, kind);
  info.streams = 1;
  if (info.channels <= 0) throw std::runtime_error("wispen: cannot read buffer info");
  return info;
}

}  // namespace wispen::audio
