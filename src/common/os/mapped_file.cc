#include "common/os/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace wispen::os {

namespace {

constexpr std::uintptr_t kHugePageBytes = std::uintptr_t{1} << 21;

std::size_t whole_pages(std::size_t bytes) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

}  // namespace

MappedFile::MappedFile(MappedFile&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      fd_(std::exchange(other.fd_, -1)),
      copied_(std::exchange(other.copied_, false)),
      changed_(std::exchange(other.changed_, false)),
      guard_(std::move(other.guard_)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    close();
    base_ = std::exchange(other.base_, nullptr);
    size_ = std::exchange(other.size_, 0);
    fd_ = std::exchange(other.fd_, -1);
    copied_ = std::exchange(other.copied_, false);
    changed_ = std::exchange(other.changed_, false);
    guard_ = std::move(other.guard_);
  }
  return *this;
}

MappedFile::Opened MappedFile::open(const std::string& path) {
  close();
  changed_ = false;
  if (path.empty()) return Opened::Unmapped;
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer. It changes
  // nothing for the regular files and block devices that are read below.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd_ < 0) return Opened::Unmapped;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    close();
    return Opened::Unmapped;
  }
  std::int64_t bytes = 0;
  if (S_ISREG(st.st_mode)) {
    bytes = st.st_size;
  } else if (S_ISBLK(st.st_mode)) {
    bytes = ::lseek(fd_, 0, SEEK_END);  // a block device's stat size is 0
  } else {
    close();
    return Opened::NotRegular;
  }
  if (bytes <= 0 || static_cast<std::uint64_t>(bytes) > SIZE_MAX / 2 ||
      !map_or_copy(static_cast<std::size_t>(bytes))) {
    close();
    return Opened::Unmapped;
  }
  return Opened::Mapped;
}

bool MappedFile::map_or_copy(std::size_t bytes) {
  void* view = ::mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE, fd_, 0);
  if (view != MAP_FAILED) {
    if (guard_.watch(view, bytes)) {
      base_ = static_cast<const unsigned char*>(view);
      size_ = static_cast<std::int64_t>(bytes);
      return true;
    }
    ::munmap(view, bytes);
  }
  // No guarded mapping: read the file with pread, which meets a shrunken file as an early end
  // instead of a fault.
  auto* copy = static_cast<unsigned char*>(map_large_block(bytes));
  if (copy == nullptr) return false;
  std::size_t done = 0;
  while (done < bytes) {
    const ssize_t got = ::pread(fd_, copy + done, bytes - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      unmap_large_block(copy, bytes);
      return false;
    }
    if (got == 0) {
      changed_ = true;  // the rest stays zero, as a guarded mapping would read it
      break;
    }
    done += static_cast<std::size_t>(got);
  }
  base_ = copy;
  size_ = static_cast<std::int64_t>(bytes);
  copied_ = true;
  return true;
}

void MappedFile::close() noexcept {
  changed_ = changed();
  guard_.unwatch();
  if (base_ != nullptr) {
    if (copied_) {
      unmap_large_block(const_cast<unsigned char*>(base_), static_cast<std::size_t>(size_));
    } else {
      ::munmap(const_cast<unsigned char*>(base_), static_cast<std::size_t>(size_));
    }
  }
  if (fd_ >= 0) ::close(fd_);
  base_ = nullptr;
  size_ = 0;
  fd_ = -1;
  copied_ = false;
}

void* map_large_block(std::size_t bytes) noexcept {
  if (bytes == 0 || bytes > SIZE_MAX / 2) return nullptr;
  const std::size_t length = whole_pages(bytes);
  // Map one huge page more than needed and give back the ends, so the block starts on a huge
  // page boundary (the kernel backs only aligned 2 MiB ranges with huge pages).
  const std::size_t padded = length + kHugePageBytes;
  void* view = ::mmap(nullptr, padded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (view == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(view);
  const std::uintptr_t aligned = (start + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  if (aligned > start) ::munmap(view, aligned - start);
  const std::uintptr_t end = aligned + length;
  if (start + padded > end) ::munmap(reinterpret_cast<void*>(end), start + padded - end);
  void* block = reinterpret_cast<void*>(aligned);
  ::madvise(block, length, MADV_HUGEPAGE);  // only advice: without it the block has small pages
  return block;
}

void unmap_large_block(void* block, std::size_t bytes) noexcept {
  if (block != nullptr) ::munmap(block, whole_pages(bytes));
}

}  // namespace wispen::os
