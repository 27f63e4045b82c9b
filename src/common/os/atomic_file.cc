/*
 * Wraps the POSIX file calls in loops that carry a transfer to its end or report failure.
 * Replacement opens an exclusive temporary file, hands its descriptor to the write helper, which
 * also closes it, and renames only after both succeeded. Reading gathers blocks until end of file.
 */
#include "common/os/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace wispen::os {

std::optional<std::vector<char>> read_whole_file(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::vector<char> bytes;
  struct stat st;
  // The reported size only sets the initial capacity; the loop below runs until end of file, so a
  // size that has changed cannot truncate the result.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
    bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  close(fd);
  return bytes;
}

bool write_all_and_close(int fd, const void* data, std::size_t size) {
  const char* next = static_cast<const char*>(data);
  std::size_t left = size;
  bool ok = true;
  while (ok && left > 0) {
    const ssize_t n = write(fd, next, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
    } else {
      next += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  // close stands first in the condition so that the descriptor is released even after a failed
  // write.
  return close(fd) == 0 && ok;
}

bool replace_file_atomically(const std::string& final_path, const std::string& temp_path,
                             const void* data, std::size_t size) {
  const int fd =
      open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = write_all_and_close(fd, data, size);
  if (ok && std::rename(temp_path.c_str(), final_path.c_str()) == 0) return true;
  unlink(temp_path.c_str());
  return false;
}

}  // namespace wispen::os
