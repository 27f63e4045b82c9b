// Storage of decoded samples: vectors that cross the large-block size move to huge-page
// mappings and back without losing values, and the mappings are aligned and zero-filled.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>

#include "audio/audio_types.h"
#include "common/os/mapped_file.h"

namespace wispen::audio {
namespace {

TEST(SampleStorage, LargeBlocksAreAlignedAndZeroFilled) {
  const std::size_t bytes = (std::size_t{5} << 20) + 3;
  auto* block = static_cast<unsigned char*>(os::map_large_block(bytes));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % (std::uintptr_t{1} << 21), 0u);
  EXPECT_EQ(block[0] | block[bytes / 2] | block[bytes - 1], 0);
  block[bytes - 1] = 7;  // the last byte is writable
  os::unmap_large_block(block, bytes);
  EXPECT_EQ(os::map_large_block(0), nullptr);
}

TEST(SampleStorage, VectorsKeepValuesAcrossTheLargeBlockSize) {
  const std::size_t large = kLargeBlockBytes / sizeof(float);
  FloatSamples samples(1000);
  std::iota(samples.begin(), samples.end(), 0.0f);
  for (const std::size_t size : {large - 1, large, 2 * large + 5, large + 1, size_t{10}}) {
    samples.resize(size);
    samples.shrink_to_fit();  // reallocates, so each step changes where the values live
    samples.back() = static_cast<float>(size);
    for (std::size_t i = 0; i + 1 < std::min<std::size_t>(size, 1000); ++i)
      ASSERT_EQ(samples[i], static_cast<float>(i)) << size;
  }
  Int16Samples moved(kLargeBlockBytes / sizeof(std::int16_t), std::int16_t{3});
  const Int16Samples owner = std::move(moved);
  EXPECT_EQ(owner.back(), 3);
}

}  // namespace
}  // namespace wispen::audio
