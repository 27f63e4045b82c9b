/*
 * Opens a directory, accepts it only if the current user alone can write to it by its mode bits,
 * and then does all further work relative to the held descriptor. Renaming or replacing the path
 * later therefore does not redirect reads and writes. Subdirectories pass the same check, and
 * names given to the methods must be single components. Failures come back as an empty optional, a
 * file state or false.
 */
#include "common/os/private_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>

#include "common/os/atomic_file.h"
#include "common/os/cache_dir.h"

namespace wispen::os {
namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// One path component: no separator, and not "." or "..".
bool is_single_component(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Keeps `fd` when it is a directory of the current user that group and others cannot write;
// otherwise closes it and gives -1.
int keep_if_private(int fd) {
  if (fd < 0) return -1;
  struct stat st;
  // Checking the open descriptor rather than the path means the directory examined is the one used
  // afterwards. Mode 0755 passes, while 0775 has the group write bit and is refused.
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
      (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
    return fd;
  }
  close(fd);
  return -1;
}

}  // namespace

std::optional<PrivateDirectory> PrivateDirectory::open(const std::string& path) {
  make_directories(path);  // errors show as a failed open below
  return open_existing(path);
}

std::optional<PrivateDirectory> PrivateDirectory::open_existing(const std::string& path) {
  if (path.empty()) return std::nullopt;
  const int fd = keep_if_private(::open(path.c_str(), kDirectoryFlags));
  if (fd < 0) return std::nullopt;
  return PrivateDirectory(fd);
}

PrivateDirectory::PrivateDirectory(PrivateDirectory&& other) noexcept : fd_(other.fd_) {
  // Leaves one owner, so the descriptor is closed once; -1 also makes later relative calls on the
  // moved-from object fail.
  other.fd_ = -1;
}

PrivateDirectory& PrivateDirectory::operator=(PrivateDirectory&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

PrivateDirectory::~PrivateDirectory() {
  if (fd_ >= 0) close(fd_);
}

std::optional<PrivateDirectory> PrivateDirectory::open_subdirectory(const std::string& name) const {
  if (!is_single_component(name)) return std::nullopt;
  mkdirat(fd_, name.c_str(), 0700);  // an existing entry is checked by the open below
  const int fd = keep_if_private(openat(fd_, name.c_str(), kDirectoryFlags));
  if (fd < 0) return std::nullopt;
  return PrivateDirectory(fd);
}

FileRead PrivateDirectory::read_file(const std::string& name,
                                     std::size_t max_bytes) const noexcept {
  FileRead out;
  if (!is_single_component(name)) {
    out.state = FileState::refused;
    return out;
  }
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const int fd =
      openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing entry counts as absent. Other errors, such as ELOOP for a symbolic link,
    // count as refused.
    out.state = errno == ENOENT ? FileState::absent : FileState::refused;
    return out;
  }
  // Set before the checks so that each early return below reports refused; only a finished read
  // changes it.
  out.state = FileState::refused;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_size < 0 ||
      static_cast<unsigned long long>(st.st_size) > max_bytes) {
    close(fd);
    return out;
  }
  try {
    out.bytes.resize(static_cast<std::size_t>(st.st_size));
  } catch (const std::bad_alloc&) {
    close(fd);
    return out;
  }
  std::size_t done = 0;
  // The buffer keeps the size seen by fstat, so bytes appended during the read are left out and
  // max_bytes still holds.
  while (done < out.bytes.size()) {
    const ssize_t n = read(fd, out.bytes.data() + done, out.bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      out.bytes.clear();
      return out;
    }
    if (n == 0) break;  // shorter than it was: what is there is all there is
    done += static_cast<std::size_t>(n);
  }
  close(fd);
  out.bytes.resize(done);
  out.state = FileState::read;
  return out;
}

bool PrivateDirectory::replace_file(const std::string& name, const std::string& temp_name,
                                    const void* data, std::size_t size) const noexcept {
  if (!is_single_component(name) || !is_single_component(temp_name)) return false;
  const int fd =
      openat(fd_, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // O_EXCL fails if the temporary name exists, and returning here leaves that entry alone, since
  // this call did not create it.
  if (fd < 0) return false;
  const bool ok = write_all_and_close(fd, data, size);
  // Both names are in one directory, so the rename replaces the target atomically: readers find
  // the old file or the new one, not a partly written one.
  if (ok && renameat(fd_, temp_name.c_str(), fd_, name.c_str()) == 0) return true;
  unlinkat(fd_, temp_name.c_str(), 0);
  return false;
}

}  // namespace wispen::os
