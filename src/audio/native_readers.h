// The built-in incremental decoders behind audio streams: dr_wav, dr_flac and dr_mp3 over a
// read-only mapping of the file (the same one-open, no-blocking rule as load), and the factory
// that picks the reader of a file: a built-in one for WAV, MP3 and FLAC, FFmpeg for every other
// container and for any audio stream but the first.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "audio/audio_types.h"
#include "audio/native_reader.h"
#include "common/os/mapped_file.h"

namespace wispen::audio {

// The built-in reader of `kind` (Mp3, Flac, anything else WAV) over `mapping`, which it then
// owns; null when the decoder does not open or reports no channels. Reads of a file that
// shrank while it was mapped throw "wispen: file changed while reading <path>".
std::unique_ptr<NativeReader> make_native_reader(ContainerKind kind, os::MappedFile mapping,
                                                 const std::string& path);

// The reader of audio stream `stream` of the file at `path`; throws "wispen/stream: cannot
// open <path>" when there is none or it has no channels or rate. Anything but a regular file
// (or block device) is refused the same way before a byte of it is read.
std::unique_ptr<NativeReader> open_stream_reader(const std::string& path, std::int32_t stream);

}  // namespace wispen::audio
