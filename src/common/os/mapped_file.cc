#include "common/os/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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
      fd_(std::exchange(other.fd_, -1)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    close();
    base_ = std::exchange(other.base_, nullptr);
    size_ = std::exchange(other.size_, 0);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

bool MappedFile::open(const std::string& path) {
  close();
  if (path.empty()) return false;
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return false;
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    close();
    return false;
  }
  void* view = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd_, 0);
  if (view == MAP_FAILED) {
    close();
    return false;
  }
  base_ = static_cast<const unsigned char*>(view);
  size_ = st.st_size;
  return true;
}

void MappedFile::close() noexcept {
  if (base_ != nullptr) ::munmap(const_cast<unsigned char*>(base_), static_cast<size_t>(size_));
  if (fd_ >= 0) ::close(fd_);
  base_ = nullptr;
  size_ = 0;
  fd_ = -1;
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
