// The streaming copy: every byte of the range copied and none outside it, at every offset of
// the destination within a cache line and for sizes around whole lines.

#include "engine/simd/streaming_copy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace wispen {
namespace {

TEST(StreamingCopy, CopiesExactlyTheRangeAtAnyOffset) {
  std::vector<std::uint8_t> source(600);
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i * 7 + 1);
  alignas(64) std::uint8_t target[704];
  for (std::size_t offset = 0; offset < 64; ++offset) {
    for (std::size_t bytes : {0, 1, 31, 63, 64, 65, 127, 128, 200, 511, 600}) {
      std::fill(std::begin(target), std::end(target), 0xEE);
      simd::streaming_copy(source.data() + 3, target + offset, std::min(bytes, source.size() - 3));
      const std::size_t copied = std::min(bytes, source.size() - 3);
      for (std::size_t i = 0; i < sizeof target; ++i) {
        const bool inside = i >= offset && i < offset + copied;
        const std::uint8_t want = inside ? source[3 + i - offset] : 0xEE;
        ASSERT_EQ(target[i], want) << "offset " << offset << " bytes " << bytes << " at " << i;
      }
    }
  }
}

}  // namespace
}  // namespace wispen
