#include "audio/libav_wav_chunks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace wispen::audio {

namespace {

constexpr std::int64_t kRiffHeaderBytes = 12;      // "RIFF", size, "WAVE"
constexpr std::int64_t kW64HeaderBytes = 40;       // riff GUID, 64-bit size, wave GUID
constexpr std::int64_t kW64ChunkHeaderBytes = 24;  // GUID, 64-bit size (counting the header)

// Sony Wave64 GUIDs as stored: the first four bytes spell the RIFF tag they stand for.
constexpr unsigned char kW64Riff[16] = {'r',  'i',  'f',  'f',  0x2E, 0x91, 0xCF, 0x11,
                                        0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00};
constexpr unsigned char kW64Wave[16] = {'w',  'a',  'v',  'e',  0xF3, 0xAC, 0xD3, 0x11,
                                        0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};
constexpr unsigned char kW64Data[16] = {'d',  'a',  't',  'a',  0xF3, 0xAC, 0xD3, 0x11,
                                        0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};

std::uint32_t u32(const unsigned char* p, bool big_endian) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{p[big_endian ? 3 - i : i]} << (8 * i);
  return v;
}

std::uint64_t u64le(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

bool is_tag(const unsigned char* p, const char* tag) {
  return std::memcmp(p, tag, 4) == 0;
}

enum class Family { NotWav, Riff, RiffBigEndian, Riff64, Wave64 };

// FFmpeg reads (and its probe skips) ID3v2 tags in front of any input before the demuxer
// starts, so a WAV header may follow one or more of them. Returns where the first non-tag byte
// is: each tag is its 10-byte header, the syncsafe size it gives, and a 10-byte footer when
// its flags announce one.
std::int64_t skip_id3v2_tags(const ImageBytes& read, std::int64_t size) {
  constexpr std::int64_t kTagHeaderBytes = 10;
  std::int64_t position = 0;
  unsigned char h[kTagHeaderBytes];
  while (size - position >= kTagHeaderBytes && read(position, h, kTagHeaderBytes)) {
    const bool tag = h[0] == 'I' && h[1] == 'D' && h[2] == '3' && h[3] != 0xFF && h[4] != 0xFF &&
                     ((h[6] | h[7] | h[8] | h[9]) & 0x80) == 0;
    if (!tag) break;
    const std::int64_t body = (std::int64_t{h[6]} << 21) | (std::int64_t{h[7]} << 14) |
                              (std::int64_t{h[8]} << 7) | std::int64_t{h[9]};
    position += kTagHeaderBytes + body + ((h[5] & 0x10) != 0 ? kTagHeaderBytes : 0);
  }
  return position;
}

Family wav_family(const ImageBytes& read, std::int64_t size, std::int64_t base) {
  unsigned char head[kW64HeaderBytes];
  if (size - base >= kW64HeaderBytes && read(base, head, kW64HeaderBytes) &&
      std::memcmp(head, kW64Riff, 16) == 0 && std::memcmp(head + 24, kW64Wave, 16) == 0) {
    return Family::Wave64;
  }
  if (size - base < kRiffHeaderBytes || !read(base, head, kRiffHeaderBytes) ||
      !is_tag(head + 8, "WAVE"))
    return Family::NotWav;
  if (is_tag(head, "RIFF")) return Family::Riff;
  if (is_tag(head, "RIFX")) return Family::RiffBigEndian;
  if (is_tag(head, "RF64") || is_tag(head, "BW64")) return Family::Riff64;
  return Family::NotWav;
}

// RIFF-style chunks: 4-byte tag, 32-bit size, a body of odd length followed by a pad byte. In
// the 64-bit forms the data chunk's length is the one the leading ds64 chunk gives.
bool riff_chunks_exceed(const ImageBytes& read, std::int64_t size, std::int64_t base,
                        Family family) {
  const bool big_endian = family == Family::RiffBigEndian;
  std::int64_t data_size_64 = -1;
  std::int64_t position = base + kRiffHeaderBytes;
  unsigned char header[8];
  while (size - position >= 8) {
    if (!read(position, header, 8)) return false;
    const std::int64_t claimed = u32(header + 4, big_endian);
    const std::int64_t body = position + 8;
    const std::int64_t remaining = size - body;
    if (is_tag(header, "data")) {
      const std::int64_t length = data_size_64 >= 0 ? data_size_64 : claimed;
      // A length of 0 or all ones means "to the end", and so does one that reaches it.
      if (data_size_64 < 0 && (claimed == 0 || claimed == 0xFFFFFFFF)) return false;
      if (length >= remaining) return false;
      position = body + length + (length & 1);
    } else {
      if (claimed > remaining) return true;
      if (family == Family::Riff64 && is_tag(header, "ds64") && claimed >= 16) {
        unsigned char sizes[16];
        if (!read(body, sizes, 16)) return false;
        const std::uint64_t data_size = u64le(sizes + 8);
        data_size_64 = static_cast<std::int64_t>(std::min<std::uint64_t>(data_size, INT64_MAX));
      }
      position = body + claimed + (claimed & 1);
    }
  }
  return false;
}

// Wave64 chunks: 16-byte GUID, 64-bit size counting the 24-byte header, each chunk starting at
// a multiple of 8.
bool wave64_chunks_exceed(const ImageBytes& read, std::int64_t size, std::int64_t base) {
  std::int64_t position = base + kW64HeaderBytes;
  unsigned char header[kW64ChunkHeaderBytes];
  while (size - position >= kW64ChunkHeaderBytes) {
    if (!read(position, header, kW64ChunkHeaderBytes)) return false;
    const std::uint64_t claimed = u64le(header + 16);
    // FFmpeg stops (or refuses the image) at a size that cannot hold its own header.
    if (claimed <= static_cast<std::uint64_t>(kW64ChunkHeaderBytes)) return false;
    const auto remaining = static_cast<std::uint64_t>(size - position);
    if (std::memcmp(header, kW64Data, 16) == 0) {
      if (claimed >= remaining) return false;
    } else if (claimed > remaining) {
      return true;
    }
    position += static_cast<std::int64_t>((claimed + 7) & ~std::uint64_t{7});
  }
  return false;
}

// Reads a file through one window, so a walk over many small chunks costs few system calls.
class FileWindow {
 public:
  explicit FileWindow(int fd) : fd_(fd), window_(kWindowBytes) {}

  bool read(std::int64_t offset, unsigned char* out, int length) {
    if (offset < start_ || offset + length > start_ + filled_) {
      start_ = offset;
      filled_ = 0;
      while (filled_ < kWindowBytes) {
        const ssize_t got =
            ::pread(fd_, window_.data() + filled_, static_cast<std::size_t>(kWindowBytes - filled_),
                    static_cast<off_t>(start_ + filled_));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        filled_ += got;
      }
      if (offset + length > start_ + filled_) return false;
    }
    std::memcpy(out, window_.data() + (offset - start_), static_cast<std::size_t>(length));
    return true;
  }

 private:
  static constexpr std::int64_t kWindowBytes = 65536;
  int fd_;
  std::vector<unsigned char> window_;
  std::int64_t start_ = 0;
  std::int64_t filled_ = 0;
};

}  // namespace

bool wav_chunks_exceed_image(const ImageBytes& read, std::int64_t size) {
  const std::int64_t base = skip_id3v2_tags(read, size);
  const Family family = wav_family(read, size, base);
  switch (family) {
    case Family::NotWav:
      return false;
    case Family::Riff:
    case Family::RiffBigEndian:
    case Family::Riff64:
      return riff_chunks_exceed(read, size, base, family);
    case Family::Wave64:
      return wave64_chunks_exceed(read, size, base);
  }
  return false;
}

bool wav_chunks_exceed_image(const unsigned char* data, std::int64_t size) {
  const ImageBytes read = [data, size](std::int64_t offset, unsigned char* out, int length) {
    if (offset < 0 || length < 0 || offset > size - length) return false;
    std::memcpy(out, data + offset, static_cast<std::size_t>(length));
    return true;
  };
  return wav_chunks_exceed_image(read, size);
}

bool wav_file_chunks_exceed_file(const std::string& path) {
  // Non-blocking, so that a FIFO at the path cannot hold the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool exceeds = false;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    FileWindow window(fd);
    const ImageBytes read = [&window](std::int64_t offset, unsigned char* out, int length) {
      return window.read(offset, out, length);
    };
    exceeds = wav_chunks_exceed_image(read, static_cast<std::int64_t>(st.st_size));
  }
  ::close(fd);
  return exceeds;
}

}  // namespace wispen::audio
