/*
 * Names container kinds, builds the module's prefixed error text and stops paths that a C call
 * would cut short.
 */
#include "audio/audio_types.h"

#include <stdexcept>

#include "common/checks.h"

namespace wispen::audio {

const char* container_name(ContainerKind kind) {
  static constexpr const char* kNames[] = {"wav", "mp3", "flac", "ogg", "mp4", "other"};
  const auto index = static_cast<std::int32_t>(kind);
  // The bounds check keeps an enum value cast from an unlisted number from indexing past the
  // table.
  return index >= 0 && index <= 5 ? kNames[index] : "other";
}

void throw_audio_error(std::string_view component, std::string_view message) {
  std::string text = "wispen/";
  text.append(component).append(": ").append(message);
  throw std::runtime_error(text);
}

void check_path_argument(const std::string& path) {
  check_arg(path.find('\0') == std::string::npos, "wispen: embedded null byte in path");
}

}  // namespace wispen::audio
