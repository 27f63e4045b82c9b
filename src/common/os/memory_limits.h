// How much memory this process can count on, for operations that estimate a large working set
// before they allocate it: refusing at once with a clear error is better than being killed by
// the kernel's out-of-memory handler halfway through.
#pragma once

#include <cstdint>
#include <new>
#include <string>
#include <utility>

namespace wispen::os {

// A working set that cannot fit. It is a std::bad_alloc (so the bindings report it as a memory
// error) that carries the operation's own message.
class MemoryLimitError : public std::bad_alloc {
 public:
  explicit MemoryLimitError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// The physical memory of the machine in bytes; 0 when the system does not say.
std::uint64_t physical_memory_bytes();

// The address space this process may still map when RLIMIT_AS is set (the soft limit less the
// address space mapped now, never below 0); UINT64_MAX when no limit is set.
std::uint64_t address_space_headroom_bytes();

// The most this process can hope to allocate: the physical memory, lowered to the address-space
// headroom when a limit is set.
std::uint64_t allocatable_bytes();

// Throws MemoryLimitError("<operation> needs about X GiB of working memory; this process can
// use at most Y GiB") when `bytes` exceed allocatable_bytes().
void check_fits_in_memory(std::uint64_t bytes, const std::string& operation);

}  // namespace wispen::os
