// Memory mappings of the audio decoders. A read-only mapping of a whole file: the decoders read
// files through one mapping taken at the start of a call, so that parallel decode tasks all see
// the same bytes even when the file is replaced on disk meanwhile, and so that nothing is copied
// before decoding. And large anonymous blocks for decoded samples, backed by transparent huge
// pages where the system offers them: a fresh block of hundreds of megabytes otherwise costs
// one page fault per 4 KiB on first touch, which takes longer than decoding into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace wispen::os {

// One mapped file; closes itself. Not copyable, movable.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  ~MappedFile() { close(); }

  // Maps the regular file at the UTF-8 path; false (and nothing held) when it cannot be opened,
  // is empty or is not a regular file.
  bool open(const std::string& path);
  // Unmaps and closes; safe to call on a closed or half-opened mapping.
  void close() noexcept;

  const unsigned char* data() const { return base_; }
  std::int64_t size() const { return size_; }
  bool is_open() const { return base_ != nullptr; }

 private:
  const unsigned char* base_ = nullptr;
  std::int64_t size_ = 0;
  int fd_ = -1;
};

// Zero-filled anonymous memory of `bytes` (at least 1), aligned to 2 MiB and advised for huge
// pages; null when it cannot be mapped.
void* map_large_block(std::size_t bytes) noexcept;
// Releases a block of map_large_block given the same byte count; null is ignored.
void unmap_large_block(void* block, std::size_t bytes) noexcept;

}  // namespace wispen::os
