// device_free_cached: the cached blocks of a stream about to be destroyed go back to the driver,
// blocks of other streams stay cached, and blocks still lent are not touched.
#include <gtest/gtest.h>

#include "pool_fixture.h"

namespace wispen::test {
namespace {

using PoolStreamTest = DriverTest;

TEST_F(PoolStreamTest, FreeingOneStreamsCacheLeavesTheOthers) {
  stream_t gone = nullptr, kept = nullptr;
  ASSERT_EQ(cuda_dl::api().StreamCreate(&gone, 1), 0);
  ASSERT_EQ(cuda_dl::api().StreamCreate(&kept, 0), 0);
  device_trim();
  const std::size_t live = standin().live_device_blocks();
  const devptr_t cached = device_acquire(4096, gone);
  const devptr_t lent = device_acquire(4096, gone);
  const devptr_t other = device_acquire(4096, kept);
  device_release(cached, gone);
  device_release(other, kept);
  const long frees = calls("cuMemFree_v2");
  device_free_cached(gone);
  EXPECT_EQ(calls("cuMemFree_v2") - frees, 1);
  EXPECT_EQ(standin().live_device_blocks(), live + 2);
  EXPECT_EQ(device_acquire(4096, kept), other);  // still cached for its own stream
  device_release(lent, gone);                    // a lent block comes back as usual
  EXPECT_EQ(device_acquire(4096, gone), lent);
  device_release(lent, gone);
  device_release(other, kept);
  device_trim();
  cuda_dl::api().StreamDestroy(gone);
  cuda_dl::api().StreamDestroy(kept);
}

}  // namespace
}  // namespace wispen::test
