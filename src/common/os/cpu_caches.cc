#include "common/os/cpu_caches.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace wispen::os {

namespace {

// The first line of a small text file, without its line end; empty when it cannot be read.
std::string first_line(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return {};
  char line[64] = {};
  const bool read = std::fgets(line, sizeof line, file) != nullptr;
  std::fclose(file);
  if (!read) return {};
  line[std::strcspn(line, "\r\n")] = '\0';
  return line;
}

}  // namespace

int level1_data_cache_ways() {
  // glibc answers from the processor's own cache descriptors (CPUID); a negative or zero
  // answer means it does not know.
  static const int ways = [] {
    const long reported = sysconf(_SC_LEVEL1_DCACHE_ASSOC);
    return reported > 0 && reported < 256 ? static_cast<int>(reported) : 0;
  }();
  return ways;
}

std::int64_t parse_cache_size(const char* text) {
  std::int64_t value = 0;
  const char* p = text;
  for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    if (value > (std::int64_t{1} << 40)) return 0;
    value = value * 10 + (*p - '0');
  }
  if (p == text) return 0;
  std::int64_t unit = 1;
  if (*p == 'K') unit = std::int64_t{1} << 10;
  if (*p == 'M') unit = std::int64_t{1} << 20;
  if (*p == 'G') unit = std::int64_t{1} << 30;
  if (unit != 1) ++p;
  return *p == '\0' ? value * unit : 0;
}

namespace {

// The data or unified caches of the first processor as (level, bytes), in the listing's order;
// read once.
const std::vector<std::pair<int, std::int64_t>>& listed_caches() {
  static const std::vector<std::pair<int, std::int64_t>> caches = [] {
    std::vector<std::pair<int, std::int64_t>> found;
    for (int index = 0; index < 16; ++index) {
      const std::string dir =
          "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(index) + "/";
      const std::string level = first_line(dir + "level");
      if (level.empty()) break;
      if (first_line(dir + "type") == "Instruction") continue;
      const std::int64_t size = parse_cache_size(first_line(dir + "size").c_str());
      if (size > 0) found.emplace_back(std::atoi(level.c_str()), size);
    }
    return found;
  }();
  return caches;
}

}  // namespace

std::int64_t level2_cache_bytes() {
  for (auto [level, size] : listed_caches()) {
    if (level == 2) return size;
  }
  return 0;
}

std::int64_t last_level_cache_bytes() {
  // Not sysconf: glibc's answer for the last level can be the cache of the whole package (on
  // one AMD virtual machine 256 MiB, where the cores share 32 MiB), while the kernel's listing
  // gives the cache that this processor's cores share.
  int top = 0;
  std::int64_t top_size = 0;
  for (auto [level, size] : listed_caches()) {
    if (level > top) {
      top = level;
      top_size = size;
    }
  }
  return top_size;
}

}  // namespace wispen::os
