#include "audio/load_dispatch.h"

#include <exception>
#include <stdexcept>

#include "audio/container_sniff.h"
#include "audio/flac_decoder.h"
#include "audio/libav_decode.h"
#include "audio/resampler.h"
#include "audio/wav_decoder.h"

namespace wispen::audio {

namespace {

bool has_builtin_decoder(ContainerKind kind) {
  return kind == ContainerKind::Wav || kind == ContainerKind::Flac;
}

DecodedAudio decode_builtin_buffer(ContainerKind kind, const unsigned char* data, std::int64_t size,
                                   double offset, double duration) {
  const InputSource input{std::string(), data, size};
  if (kind == ContainerKind::Flac) return load_flac(input, offset, duration, OpenFailure::Buffer);
  return load_wav(input, offset, duration, OpenFailure::Buffer);
}

}  // namespace

bool uses_builtin_decoder(ContainerKind kind, const std::string& backend, std::int32_t stream) {
  return has_builtin_decoder(kind) && stream == 0 && (backend == "auto" || backend == "dr");
}

DecodedAudio load_by_container(const InputSource& input, ContainerKind kind,
                               const std::string& backend, double offset, double duration,
                               std::int32_t threads, std::int32_t stream) {
  if (!uses_builtin_decoder(kind, backend, stream)) {
    return libav_decode_path(input.path, offset, duration, threads, stream);
  }
  if (kind == ContainerKind::Flac) return load_flac(input, offset, duration, OpenFailure::File);
  return load_wav(input, offset, duration, OpenFailure::File);
}

DecodedAudio load_buffer(const unsigned char* data, std::int64_t size, double offset,
                         double duration, std::int32_t threads, std::int32_t stream, bool strict) {
  const ContainerKind kind = sniff_container_bytes(data, size);
  if (stream != 0 || !has_builtin_decoder(kind)) {
    return libav_decode_buffer(data, size, offset, duration, threads, stream);
  }
  if (strict) return decode_builtin_buffer(kind, data, size, offset, duration);
  try {
    return decode_builtin_buffer(kind, data, size, offset, duration);
  } catch (const std::exception&) {
    return libav_decode_buffer(data, size, offset, duration, threads, 0);
  }
}

void resample_decoded(DecodedAudio& decoded, std::int32_t sr, std::int32_t recipe) {
  if (sr == decoded.samplerate || decoded.frames == 0 || decoded.samplerate <= 0) return;
  const std::uint64_t capacity =
      resample_capacity(static_cast<std::uint64_t>(decoded.frames), decoded.samplerate, sr);
  FloatSamples out(static_cast<std::size_t>(capacity) * decoded.channels);
  const std::uint64_t n =
      resample_buffer(decoded.samples.data(), static_cast<std::uint64_t>(decoded.frames),
                      out.data(), capacity, decoded.samplerate, sr, decoded.channels, recipe);
  out.resize(static_cast<std::size_t>(n) * decoded.channels);
  decoded.samples = std::move(out);
  decoded.samplerate = sr;
  decoded.frames = static_cast<std::int64_t>(n);
}

StreamInfo path_stream_info(const std::string& path, ContainerKind kind, std::int32_t stream) {
  if (stream == 0 && has_builtin_decoder(kind)) {
    const InputSource input{path, nullptr, 0};
    const StreamInfo info =
        kind == ContainerKind::Wav ? wav_stream_info(input) : flac_stream_info(input);
    if (info.channels <= 0) {
      throw_audio_error(
          "dr", (kind == ContainerKind::Wav ? "cannot open wav " : "cannot open flac ") + path);
    }
    return info;
  }
  return libav_path_info(path, stream);
}

StreamInfo buffer_stream_info(const unsigned char* data, std::int64_t size, ContainerKind kind,
                              std::int32_t stream) {
  if (stream != 0 || !has_builtin_decoder(kind)) return libav_buffer_info(data, size, stream);
  const InputSource input{std::string(), data, size};
  StreamInfo info = kind == ContainerKind::Wav ? wav_stream_info(input) : flac_stream_info(input);
  info.streams = 1;
  if (info.channels <= 0) throw std::runtime_error("wispen: cannot read buffer info");
  return info;
}

}  // namespace wispen::audio
