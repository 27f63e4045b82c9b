// Memory mappings of the audio decoders. A read-only mapping of a whole file: the decoders read
// files through one mapping taken at the start of a call, so that parallel decode tasks all see
// the same bytes even when the file is replaced on disk meanwhile, and so that nothing is copied
// before decoding. The file is opened once, without blocking, and only regular files (and block
// devices) are mapped: a FIFO or a terminal would otherwise stall the caller in open() or hand
// its bytes to whoever reads first. The mapping's reads are guarded (mapped_read_guard.h), so a
// file truncated by another process meanwhile reads as zeros and reports itself as changed
// instead of ending the process with SIGBUS. And large anonymous blocks for decoded samples,
// backed by transparent huge pages where the system offers them: a fresh block of hundreds of
// megabytes otherwise costs one page fault per 4 KiB on first touch, which takes longer than
// decoding into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/os/mapped_read_guard.h"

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

  enum class Opened {
    Mapped,      // a regular file (or block device) with content, mapped
    Unmapped,    // cannot be opened, or a regular file that is empty or cannot be mapped
    NotRegular,  // a FIFO, socket, character device or directory: never read
  };

  // Opens the file at the UTF-8 path (never waiting for a writer) and maps it when it is a
  // regular file or a block device with content. When the mapping cannot be guarded (every
  // guard slot taken), the file is read into anonymous memory instead, which is then
  // reported as changed when the file ends before its size.
  Opened open(const std::string& path);
  // Unmaps and closes; safe to call on a closed or half-opened mapping. changed() keeps its
  // answer.
  void close() noexcept;

  const unsigned char* data() const { return base_; }
  std::int64_t size() const { return size_; }
  bool is_open() const { return base_ != nullptr; }
  // True when a read of the mapping met the end of a file that had shrunk since it was mapped
  // (those reads gave zeros), so what was read is not the file's content.
  bool changed() const { return changed_ || guard_.changed(); }

 private:
  bool map_or_copy(std::size_t bytes);

  const unsigned char* base_ = nullptr;
  std::int64_t size_ = 0;
  int fd_ = -1;
  bool copied_ = false;  // base_ is an anonymous copy from map_large_block, not a mapping
  bool changed_ = false;
  MappedReadGuard guard_;
};

// Zero-filled anonymous memory of `bytes` (at least 1), aligned to 2 MiB and advised for huge
// pages; null when it cannot be mapped.
void* map_large_block(std::size_t bytes) noexcept;
// Releases a block of map_large_block given the same byte count; null is ignored.
void unmap_large_block(void* block, std::size_t bytes) noexcept;

}  // namespace wispen::os
