// The cache listing: the sizes as Linux writes them, and a last level that is at least as
// large as the level-1 data cache wherever the system lists one.

#include "common/os/cpu_caches.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

TEST(CpuCaches, ParsesTheListedSizes) {
  const std::pair<const char*, std::int64_t> cases[] = {{"512K", 512 << 10},
                                                        {"32768K", std::int64_t{32} << 20},
                                                        {"1M", 1 << 20},
                                                        {"2G", std::int64_t{2} << 30},
                                                        {"4096", 4096},
                                                        {"", 0},
                                                        {"K", 0},
                                                        {"12X", 0},
                                                        {"12K ", 0},
                                                        {"-4K", 0},
                                                        {"99999999999999999999K", 0}};
  for (auto [text, want] : cases) {
    EXPECT_EQ(wispen::os::parse_cache_size(text), want) << '"' << text << '"';
  }
}

TEST(CpuCaches, LastLevelHoldsTheFirst) {
  const std::int64_t last = wispen::os::last_level_cache_bytes();
  const long first = sysconf(_SC_LEVEL1_DCACHE_SIZE);
  if (last == 0) GTEST_SKIP() << "this system lists no caches";
  EXPECT_GE(last, first > 0 ? first : 1);
}
