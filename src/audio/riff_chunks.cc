#include "audio/riff_chunks.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace wispen::audio {

namespace {

// The Wave64 identifiers: the riff and wave headers and the two chunks the walk tells apart.
constexpr unsigned char kW64Riff[16] = {0x72, 0x69, 0x66, 0x66, 0x2E, 0x91, 0xCF, 0x11,
                                        0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00};
constexpr unsigned char kW64Wave[16] = {0x77, 0x61, 0x76, 0x65, 0xF3, 0xAC, 0xD3, 0x11,
                                        0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};
constexpr unsigned char kW64Fmt[16] = {0x66, 0x6D, 0x74, 0x20, 0xF3, 0xAC, 0xD3, 0x11,
                                       0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};
constexpr unsigned char kW64Data[16] = {0x64, 0x61, 0x74, 0x61, 0xF3, 0xAC, 0xD3, 0x11,
                                        0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};

// No real format chunk comes near this; a larger one is a lie, and dr_wav's seek over it
// would not fit its 32-bit offset.
constexpr std::uint64_t kMaxFormatBytes = std::uint64_t{1} << 20;

enum class Container { Riff, Rf64, Wave64 };

std::uint64_t read_le(const unsigned char* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

// The chunk's tag for messages: its first four bytes (the fourcc, or the start of a Wave64
// identifier, which spells the same name), unprintable bytes as '?'.
std::string tag_name(const unsigned char* id) {
  std::string name = "'";
  for (int i = 0; i < 4; ++i) name += (id[i] >= 0x20 && id[i] < 0x7F) ? char(id[i]) : '?';
  return name + "'";
}

// Walks the chunk list through read(offset, out, n) -> true when n bytes were read.
template <class Read>
std::string walk_chunks(std::int64_t image_size, ChunkWalk walk, Read&& read) {
  if (image_size < 12) return "";
  const auto size = static_cast<std::uint64_t>(image_size);
  unsigned char head[40];
  if (!read(0, head, 12)) return "";
  Container container;
  std::uint64_t pos;
  if (std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WAVE", 4) == 0) {
    container = Container::Riff;
    pos = 12;
  } else if (std::memcmp(head, "RF64", 4) == 0 && std::memcmp(head + 8, "WAVE", 4) == 0) {
    container = Container::Rf64;
    pos = 12;
  } else if (std::memcmp(head, kW64Riff, 12) == 0) {
    if (size < 40 || !read(0, head, 40) || std::memcmp(head + 24, kW64Wave, 16) != 0) return "";
    container = Container::Wave64;
    pos = 40;
  } else {
    return "";
  }
  const bool wave64 = container == Container::Wave64;
  const std::uint64_t header_bytes = wave64 ? 24 : 8;
  // RF64 keeps the data chunk's real size in the ds64 chunk that must come first.
  std::uint64_t rf64_data_bytes = 0;
  for (bool first = true; size - pos >= header_bytes; first = false) {
    unsigned char header[24];
    if (!read(static_cast<std::int64_t>(pos), header, header_bytes)) return "";
    const std::string where = " at byte " + std::to_string(pos);
    const std::uint64_t claimed = read_le(header + (wave64 ? 16 : 4), wave64 ? 8 : 4);
    const bool is_data =
        wave64 ? std::memcmp(header, kW64Data, 16) == 0 : std::memcmp(header, "data", 4) == 0;
    const bool is_format =
        wave64 ? std::memcmp(header, kW64Fmt, 16) == 0 : std::memcmp(header, "fmt ", 4) == 0;
    // A Wave64 size counts the 24-byte header; anything less would step backwards.
    if (wave64 && claimed < header_bytes) {
      return "chunk " + tag_name(header) + where + " gives size " + std::to_string(claimed) +
             ", less than its own 24-byte header";
    }
    std::uint64_t body = wave64 ? claimed - header_bytes : claimed;
    if (container == Container::Rf64 && is_data && claimed == 0xFFFFFFFFu) body = rf64_data_bytes;
    const std::uint64_t left = size - pos - header_bytes;
    if (is_data) {
      if (walk == ChunkWalk::UpToData || body > left) return "";
    } else if (body > left) {
      return "chunk " + tag_name(header) + where + " claims " + std::to_string(body) +
             " bytes, past the end of the " + std::to_string(size) + "-byte image";
    }
    if (is_format && body > kMaxFormatBytes) {
      return "format chunk" + where + " claims " + std::to_string(body) + " bytes";
    }
    if (walk == ChunkWalk::UpToData) {
      // dr_wav reads at least 16 bytes of a format chunk, and pads a Wave64 chunk by
      // (size mod 8) bytes: either way it would next read a header the list does not hold.
      if (is_format && body < 16) {
        return "format chunk" + where + " holds " + std::to_string(body) + " bytes, fewer than 16";
      }
      if (wave64 && body % 8 != 0 && body % 8 != 4) {
        return "chunk " + tag_name(header) + where + " of " + std::to_string(body) +
               " bytes is not padded the way the decoder steps over it";
      }
    }
    if (container == Container::Rf64 && first && std::memcmp(header, "ds64", 4) == 0 &&
        body >= 16) {
      unsigned char sizes[16];
      if (!read(static_cast<std::int64_t>(pos + header_bytes), sizes, 16)) return "";
      rf64_data_bytes = read_le(sizes + 8, 8);
    }
    const std::uint64_t padding = wave64 ? (8 - body % 8) % 8 : body % 2;
    // header_bytes > 0 and body <= left: every step moves forward and stays in the image.
    pos += header_bytes + body;
    if (padding > size - pos) break;
    pos += padding;
  }
  return "";
}

}  // namespace

std::string riff_chunk_problem(const unsigned char* data, std::int64_t size, ChunkWalk walk) {
  if (data == nullptr || size <= 0) return "";
  return walk_chunks(size, walk, [&](std::int64_t offset, unsigned char* out, std::size_t n) {
    if (offset < 0 || static_cast<std::uint64_t>(offset) + n > static_cast<std::uint64_t>(size))
      return false;
    std::memcpy(out, data + offset, n);
    return true;
  });
}

std::string riff_file_chunk_problem(const std::string& path, ChunkWalk walk) {
  // Only regular files are walked: opening a FIFO here would block.
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return "";
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                       &std::fclose);
  if (!file || fstat(fileno(file.get()), &status) != 0) return "";
  return walk_chunks(static_cast<std::int64_t>(status.st_size), walk,
                     [&](std::int64_t offset, unsigned char* out, std::size_t n) {
                       return fseeko(file.get(), static_cast<off_t>(offset), SEEK_SET) == 0 &&
                              std::fread(out, 1, n, file.get()) == n;
                     });
}

}  // namespace wispen::audio
