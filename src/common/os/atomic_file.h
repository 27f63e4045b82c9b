// Whole-file reads and all-or-nothing file replacement. A file written with
// `replace_file_atomically` reaches its final name only complete, through a rename, so readers
// in other processes see the old file or the new one, never a part of either.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace wispen::os {

// The whole contents of the file at `path`; nullopt when it cannot be opened or read.
std::optional<std::vector<char>> read_whole_file(const std::string& path);

// Writes all `size` bytes of `data` to the open descriptor `fd` (retrying short and interrupted
// writes) and closes it; false when a write or the close failed.
bool write_all_and_close(int fd, const void* data, std::size_t size);

// Writes `size` bytes to a new file `temp_path` (mode 0600, created exclusively: an existing
// file or link there makes it fail) and renames it onto `final_path`, replacing what is there. On
// any failure the temporary file is removed and false returned.
bool replace_file_atomically(const std::string& final_path, const std::string& temp_path,
                             const void* data, std::size_t size);

}  // namespace wispen::os
