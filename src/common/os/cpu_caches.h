// The processor's caches, as the operating system reports them. The level-1 associativity
// decides how many strided memory streams a kernel can keep in one cache set (the engine's
// schedule picks its cache-line tiled passes by it); the level-2 size, from which row length the
// cache-blocked transform pays; the size of the last level, whether a batch's rows come from
// memory or from that cache.
#pragma once

#include <cstdint>

namespace wispen::os {

// Ways of the level-1 data cache (8 on most AVX2 processors, 12 on recent Intel server and
// client cores); 0 when the system does not say. Read once.
int level1_data_cache_ways();

// Bytes of the level-2 cache and of the last-level cache (data or unified) of the first
// processor, as Linux lists them under /sys/devices/system/cpu/cpu0/cache; 0 when it lists no
// such cache. Read once.
std::int64_t level2_cache_bytes();
std::int64_t last_level_cache_bytes();

// Parses a size as that listing writes it ("512K", "32768K", "1M", "4096"); 0 when the text is
// not such a size.
std::int64_t parse_cache_size(const char* text);

}  // namespace wispen::os
