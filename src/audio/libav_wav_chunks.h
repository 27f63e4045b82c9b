// A check of the chunk headers of WAV-family images (RIFF, RIFX, RF64, BW64 and Sony Wave64)
// before FFmpeg reads them. FFmpeg's WAV demuxers allocate what a metadata chunk claims before
// they find out that the image is shorter (a 72-byte image can claim a 1.9 GB LIST entry), so an
// image whose chunk headers claim more bytes than it holds is refused instead. Only the audio
// data chunk may run past the end: that is an ordinary truncated recording, which FFmpeg reads
// up to the end without allocating for it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace wispen::audio {

// Copies `length` bytes at `offset` of an image into `out`; false when they are not all there.
using ImageBytes = std::function<bool(std::int64_t offset, unsigned char* out, int length)>;

// True when the image of `size` bytes is of the WAV family (after any leading ID3v2 tags, which
// FFmpeg skips) and a chunk other than the audio data claims more bytes than remain after its
// header. Walks the top-level chunk headers in the order FFmpeg's demuxers visit them; every step
// moves forward, so the walk ends.
bool wav_chunks_exceed_image(const ImageBytes& read, std::int64_t size);

// The same for an image in memory.
bool wav_chunks_exceed_image(const unsigned char* data, std::int64_t size);

// The same for the file at `path`, read through a small window. A path that cannot be opened
// or is not a regular file gives false: there is no image size to hold the claims against, and
// the open that follows reports its own failure.
bool wav_file_chunks_exceed_file(const std::string& path);

}  // namespace wispen::audio
