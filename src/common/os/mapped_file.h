// Read-only memory mapping of a whole file. The audio decoders read files through one mapping
// taken at the start of a call, so that parallel decode tasks all see the same bytes even when
// the file is replaced on disk meanwhile, and so that nothing is copied before decoding.
#pragma once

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

}  // namespace wispen::os
