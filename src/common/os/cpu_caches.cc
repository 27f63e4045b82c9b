#include "common/os/cpu_caches.h"

#include <unistd.h>

namespace wispen::os {

int level1_data_cache_ways() {
  // glibc answers from the processor's own cache descriptors (CPUID); a negative or zero
  // answer means it does not know.
  static const int ways = [] {
    const long reported = sysconf(_SC_LEVEL1_DCACHE_ASSOC);
    return reported > 0 && reported < 256 ? static_cast<int>(reported) : 0;
  }();
  return ways;
}

}  // namespace wispen::os
