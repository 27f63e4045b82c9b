/*
 * Plays scripted sequences of allocations and frees against a cache of 64-byte-aligned blocks,
 * checking which block each request receives and how many bytes stay cached. Every scenario starts
 * with an empty cache, and a slot keeps its pointer after the block is freed, so that later steps
 * can name a cached block or free it twice. Separate tests cover null and foreign pointers, the
 * process-wide functions and an allocation that fails.
 */
#include "common/scratch_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace wispen {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

bool aligned64(const void* p) {
  return reinterpret_cast<std::uintptr_t>(p) % 64 == 0;
}

// One step of a cache scenario: allocate `bytes` into slot `slot`, expecting the block of slot
// `same_as` (or, with kFresh, a block no slot holds); or free the block of slot `slot`.
struct Step {
  enum Kind { kAlloc, kFree } kind;
  int slot;
  std::size_t bytes = 0;
  int same_as = -1;
  // SIZE_MAX means that the step does not check the cached size.
  std::size_t cached_after = SIZE_MAX;  // expected cached bytes after the step, if given
};
constexpr int kFresh = -1;
constexpr int kAnyBlock = -2;  // released blocks may come back from the system

Step alloc(int slot, std::size_t bytes, int same_as = kFresh) {
  return {Step::kAlloc, slot, bytes, same_as};
}
Step give_back(int slot, std::size_t cached_after = SIZE_MAX) {
  return {Step::kFree, slot, 0, -1, cached_after};
}

struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

// Slot numbers must stay below 8, the size of the slot table. ASSERT_NE returns from this function
// only, so the caller goes on to the next scenario.
void run_scenario(const Scenario& scenario) {
  SCOPED_TRACE(scenario.name);
  ScratchCache cache;
  std::vector<void*> slots(8, nullptr);
  std::vector<void*> history;  // every block ever handed out
  for (std::size_t s = 0; s < scenario.steps.size(); ++s) {
    const Step& step = scenario.steps[s];
    SCOPED_TRACE("step " + std::to_string(s));
    if (step.kind == Step::kAlloc) {
      void* p = cache.alloc(step.bytes);
      ASSERT_NE(p, nullptr);
      EXPECT_TRUE(aligned64(p));
      // Writes between 64 and 4096 bytes. A request for 0 must still give 64 usable bytes, while a
      // 600 MiB block has only its first 4096 touched, which keeps the large scenarios cheap.
      std::memset(p, 0xA5, std::min<std::size_t>(std::max<std::size_t>(step.bytes, 64), 4096));
      if (step.same_as >= 0) {
        EXPECT_EQ(p, slots[static_cast<std::size_t>(step.same_as)]);
      } else if (step.same_as == kFresh) {
        // Slots still hold the pointers of freed blocks, so a fresh block must differ from cached
        // ones as well as from those in use.
        for (void* q : slots) {
          EXPECT_NE(p, q) << "expected a new block";
        }
      }
      slots[static_cast<std::size_t>(step.slot)] = p;
    } else {
      cache.free(slots[static_cast<std::size_t>(step.slot)]);
      if (step.cached_after != SIZE_MAX) {
        EXPECT_EQ(cache.cached_bytes(), step.cached_after);
      }
    }
  }
}

TEST(ScratchCache, Scenarios) {
  // A cached block serves a request if it is at most twice as large: 1000 bytes serve 500 but not
  // 499, as 2 * 499 is 998. It keeps its full size when lent out, so 1000 is cached again after a
  // request for 600. The limit is 1024 MiB: caching 600 and 500 MiB makes 1100, and the smaller
  // block goes. With three blocks of 400 MiB the total is 1200, and the first one cached goes,
  // leaving 800.
  const Scenario scenarios[] = {
      {"reuse up to twice the request",
       {alloc(0, 1000), give_back(0, 1000), alloc(1, 600, 0), give_back(1, 1000), alloc(2, 400)}},
      {"exactly twice the request is reused", {alloc(0, 1000), give_back(0), alloc(1, 500, 0)}},
      {"larger cached block stays cached",
       {alloc(0, 1000), give_back(0), alloc(1, 499), alloc(2, 1000, 0)}},
      {"zero bytes is a 64-byte block",
       {alloc(0, 0), give_back(0, 64), alloc(1, 64, 0), give_back(1), alloc(2, 32, 0)}},
      {"best fit among cached blocks",
       {alloc(0, 4000), alloc(1, 2000), give_back(0), give_back(1, 6000), alloc(2, 1500, 1),
        alloc(3, 2500, 0)}},
      {"equal sizes come back in the order they were cached",
       {alloc(0, 3000), alloc(1, 3000), give_back(1), give_back(0), alloc(2, 3000, 1),
        alloc(3, 3000, 0)}},
      {"a second free of a cached block is ignored",
       {alloc(0, 5000), give_back(0, 5000), give_back(0, 5000), alloc(1, 5000, 0), alloc(2, 5000)}},
      {"smallest block evicted over 1 GiB",
       {alloc(0, 600 * kMiB), alloc(1, 500 * kMiB), give_back(0, 600 * kMiB),
        give_back(1, 600 * kMiB), alloc(2, 500 * kMiB, 0)}},
      {"oldest of equal sizes evicted first",
       {alloc(0, 400 * kMiB), alloc(1, 400 * kMiB), alloc(2, 400 * kMiB), give_back(0),
        give_back(1, 800 * kMiB), give_back(2, 800 * kMiB), alloc(3, 400 * kMiB, 1),
        alloc(4, 400 * kMiB, 2)}},
      {"a block larger than the limit is not kept",
       {alloc(0, 1100 * kMiB), give_back(0, 0), alloc(1, 1000 * kMiB, kAnyBlock)}},
  };
  for (const Scenario& s : scenarios) run_scenario(s);
}

TEST(ScratchCache, ForeignAndNullPointers) {
  ScratchCache cache;
  cache.free(nullptr);
  // A block of the same allocator that the cache never handed out is released, not cached
  // (a mismatched release would be reported by the address sanitizer).
  void* foreign = ::operator new (4096, std::align_val_t{64});
  cache.free(foreign);
  EXPECT_EQ(cache.cached_bytes(), 0u);
}

TEST(ScratchCache, ProcessCacheRoundTrip) {
  scratch_free(nullptr);
  void* p = scratch_alloc(123457);
  ASSERT_TRUE(aligned64(p));
  std::memset(p, 1, 123457);
  scratch_free(p);
  void* q = scratch_alloc(123457);
  // The freed block has exactly the requested size, so the next request must get it back.
  EXPECT_EQ(q, p);
  scratch_free(q);
  scratch_free(::operator new (100, std::align_val_t{64}));
}

TEST(ScratchCache, FailedAllocationThrowsAndLeavesTheCacheUnchanged) {
#if defined(WISPEN_ADDRESS_SANITIZER) || defined(WISPEN_THREAD_SANITIZER)
  GTEST_SKIP() << "the sanitizer's operator new reports exhaustion instead of throwing";
#endif
  ScratchCache cache;
  void* p = cache.alloc(1000);
  cache.free(p);
  // The request is too large to be satisfied, yet far enough below SIZE_MAX that rounding it up to
  // a multiple of 64 cannot wrap to a small size.
  EXPECT_THROW(cache.alloc(SIZE_MAX - 4096), std::bad_alloc);
  EXPECT_EQ(cache.cached_bytes(), 1000u);
  // Getting the same pointer shows that the 1000-byte block survived the failure and is still
  // usable, since 1000 is within twice 900.
  EXPECT_EQ(cache.alloc(900), p);
  cache.free(p);
}

}  // namespace
}  // namespace wispen
