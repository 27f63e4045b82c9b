// The level-1 data cache of the processor, as the operating system reports it. Its
// associativity decides how many strided memory streams a kernel can keep in one cache set:
// the engine's schedule picks its cache-line tiled passes by it.
#pragma once

namespace wispen::os {

// Ways of the level-1 data cache (8 on most AVX2 processors, 12 on recent Intel server and
// client cores); 0 when the system does not say. Read once.
int level1_data_cache_ways();

}  // namespace wispen::os
