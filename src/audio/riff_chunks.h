// The chunk list of a RIFF, RF64 or Wave64 image, checked before a decoder walks it. dr_wav and
// FFmpeg's wav demuxer trust every chunk size they read: a Wave64 "fmt " chunk claiming 0 or
// 2^32 bytes makes dr_wav seek back to where it started and loop for ever, and a LIST chunk
// claiming gigabytes makes FFmpeg allocate them. The walk here reads the headers the way those
// readers do, and names the first chunk that would not take the reader forward inside the
// image. Images that are not RIFF, RF64 or Wave64 pass unchecked.
#pragma once

#include <cstdint>
#include <string>

namespace wispen::audio {

// How far the walk goes. UpToData stops at the data chunk, as dr_wav does, and also refuses
// what dr_wav would step over differently from the chunk list (an "fmt " chunk shorter than
// 16 bytes, Wave64 padding dr_wav computes wrongly), so that the headers checked are the ones
// dr_wav reads. WholeImage walks to the end of the image, as a demuxer looking for metadata
// after the samples does.
enum class ChunkWalk { UpToData, WholeImage };

// "" when every chunk header on the walk lies inside the image and every chunk other than the
// data chunk ends inside it (a data chunk running past the end is a cut recording, and ends
// the walk); otherwise what is wrong, naming the chunk and its byte position.
std::string riff_chunk_problem(const unsigned char* data, std::int64_t size,
                               ChunkWalk walk = ChunkWalk::WholeImage);

// The same for the file at `path`, reading only the chunk headers; "" when the file cannot be
// read (the decoder's own open then fails).
std::string riff_file_chunk_problem(const std::string& path, ChunkWalk walk);

}  // namespace wispen::audio
