// A directory that only the current user can change, held open by its descriptor. Caches that
// keep code the process will run (compiled GPU kernels) live in one: a file there can only have
// been put there by the user, so it may be loaded. The directory is checked once, when it is
// opened, and every file below it is then reached relative to the descriptor, never through
// its path again, so nothing swapped in between the check and the use is followed.
//
// Reads take only regular files of the user's own, up to a size cap, opened without following
// a link and without waiting (a FIFO planted at a file's name is refused, not read from). Writes
// go to a fresh temporary file of mode 0600, created exclusively, and reach their final name
// only complete, through a rename.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace wispen::os {

// What a read below a private directory found.
enum class FileState {
  absent,   // nothing by that name
  refused,  // something that must be neither read nor replaced: a link, a FIFO, a device, a
            // directory, another user's file, a file above the cap, or one that cannot be read
  read,     // a regular file of the user's, read whole
};

struct FileRead {
  FileState state = FileState::absent;
  std::vector<char> bytes;  // the contents when state is `read`
};

class PrivateDirectory {
 public:
  // `path`, created with any missing parents (mode 0700) and opened without following a link
  // at its last component. Nullopt unless it is a directory owned by the current user that
  // neither group nor others may write.
  static std::optional<PrivateDirectory> open(const std::string& path);
  // The same for an existing `path`: nothing is created.
  static std::optional<PrivateDirectory> open_existing(const std::string& path);

  PrivateDirectory(PrivateDirectory&& other) noexcept;
  PrivateDirectory& operator=(PrivateDirectory&& other) noexcept;
  PrivateDirectory(const PrivateDirectory&) = delete;
  PrivateDirectory& operator=(const PrivateDirectory&) = delete;
  ~PrivateDirectory();

  // The subdirectory `name` (one path component), created with mode 0700 when missing, under
  // the same rules as open().
  std::optional<PrivateDirectory> open_subdirectory(const std::string& name) const;

  // The file `name` (one path component) when it is a regular file owned by the current user
  // of at most `max_bytes` bytes. Never blocks and never throws.
  FileRead read_file(const std::string& name, std::size_t max_bytes) const noexcept;

  // Writes `size` bytes to a new file `temp_name` (mode 0600; an existing entry of that name
  // makes it fail) and renames it onto `name`, replacing what is there. Both are single path
  // components. On any failure the temporary file is removed and false returned.
  bool replace_file(const std::string& name, const std::string& temp_name, const void* data,
                    std::size_t size) const noexcept;

 private:
  explicit PrivateDirectory(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace wispen::os
