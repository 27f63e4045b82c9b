/*
 * Takes the smaller of physical memory and the address space left under RLIMIT_AS, and throws when
 * a request exceeds it. An unknown physical size counts as unlimited and an unknown mapped size as
 * zero, so missing information errs towards allowing the request.
 */
#include "common/os/memory_limits.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>

namespace wispen::os {
namespace {

std::uint64_t page_size_bytes() {
  const long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<std::uint64_t>(page) : 4096;
}

// The address space mapped now, from the first field of /proc/self/statm (in pages).
std::uint64_t mapped_bytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long long pages = 0;
  const int read = std::fscanf(statm, "%llu", &pages);
  std::fclose(statm);
  return read == 1 ? pages * page_size_bytes() : 0;
}

std::string gibibytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / (1u << 30));
  return text;
}

}  // namespace

std::uint64_t physical_memory_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  return pages > 0 ? static_cast<std::uint64_t>(pages) * page_size_bytes() : 0;
}

std::uint64_t address_space_headroom_bytes() {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  const std::uint64_t cap = limit.rlim_cur;
  const std::uint64_t used = mapped_bytes();
  // With a cap of 8 GiB and 3 GiB mapped, 5 GiB remain. The comparison keeps the unsigned
  // subtraction from wrapping when the limit lies below what is already mapped.
  return cap > used ? cap - used : 0;
}

std::uint64_t allocatable_bytes() {
  std::uint64_t bytes = physical_memory_bytes();
  // Zero means unknown here; left as it is, it would win the minimum and refuse every nonzero
  // request.
  if (bytes == 0) bytes = std::numeric_limits<std::uint64_t>::max();
  return std::min(bytes, address_space_headroom_bytes());
}

void check_fits_in_memory(std::uint64_t bytes, const std::string& operation) {
  const std::uint64_t available = allocatable_bytes();
  if (bytes <= available) return;
  throw MemoryLimitError(operation + " needs about " + gibibytes(bytes) +
                         " of working memory; this process can use at most " +
                         gibibytes(available));
}

}  // namespace wispen::os
