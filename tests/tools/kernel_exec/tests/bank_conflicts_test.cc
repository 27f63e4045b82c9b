// The grouping of shared accesses into warp-wide accesses and their wavefronts, on access logs
// written by hand (the counted kernels of counting_test.cc check the same through the executor).
#include "kernel_exec/bank_conflicts.h"

#include <gtest/gtest.h>

#include <vector>

namespace wispen::kernel_exec {
namespace {

// One access per lane [0, lanes) at offset lane * stride_bytes, of `bytes` bytes each.
std::vector<SharedAccess> warp_access(unsigned lanes, std::uint64_t stride_bytes, unsigned bytes) {
  std::vector<SharedAccess> log;
  for (unsigned l = 0; l < lanes; ++l) log.push_back({0, 0, 0x100, l, 0, l * stride_bytes, bytes});
  return log;
}

TEST(BankConflicts, WavefrontsOfOneWarpAccess) {
  struct Case {
    unsigned lanes;
    std::uint64_t stride;
    unsigned bytes;
    std::uint64_t wavefronts, conflicts;
    unsigned ways;
  };
  const Case cases[] = {
      {32, 4, 4, 1, 0, 1},       // one word per bank
      {32, 8, 4, 2, 1, 2},       // two lanes per bank
      {32, 128, 4, 32, 31, 32},  // every lane in bank 0
      {16, 128, 4, 16, 15, 16},  // a partial warp
      {32, 0, 4, 1, 0, 1},       // one word read by all lanes
      {32, 1, 1, 1, 0, 1},       // bytes of eight words
      {32, 8, 8, 2, 0, 1},       // half-warps of 8-byte lanes
      {32, 16, 16, 4, 0, 1},     // quarter-warps of 16-byte lanes
      {32, 16, 8, 4, 2, 2},      // 8-byte lanes at 16-byte stride: 2-way in each half-warp
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.lanes) + " lanes, stride " + std::to_string(c.stride) + ", " +
                 std::to_string(c.bytes) + " bytes");
    auto log = warp_access(c.lanes, c.stride, c.bytes);
    SharedCounts counts;
    tally_bank_conflicts(log, &counts);
    EXPECT_EQ(counts.warp_accesses, 1u);
    EXPECT_EQ(counts.wavefronts, c.wavefronts);
    EXPECT_EQ(counts.conflicts, c.conflicts);
    EXPECT_EQ(counts.max_ways, c.ways);
  }
}

TEST(BankConflicts, LanesMeetAtTheSameInstructionOccurrenceAndEpoch) {
  // Lane 0 runs a loop twice, lane 1 once, at site 0x100; lane 2 reaches the site only after a
  // synchronisation the others have not passed; lane 3 accesses at another site. The log is in
  // no particular order.
  std::vector<SharedAccess> log = {
      {0, 0, 0x100, 1, 0, 128, 4}, {0, 0, 0x100, 0, 1, 256, 4}, {0, 1, 0x100, 2, 0, 0, 4},
      {0, 0, 0x100, 0, 0, 0, 4},   {0, 0, 0x200, 3, 0, 0, 4},
  };
  SharedCounts counts;
  tally_bank_conflicts(log, &counts);
  // (lanes 0 and 1, first occurrence: one bank, two words), (lane 0 again), (lane 2), (lane 3).
  EXPECT_EQ(counts.warp_accesses, 4u);
  EXPECT_EQ(counts.wavefronts, 5u);
  EXPECT_EQ(counts.conflicts, 1u);
  EXPECT_EQ(counts.max_ways, 2u);
}

}  // namespace
}  // namespace wispen::kernel_exec
