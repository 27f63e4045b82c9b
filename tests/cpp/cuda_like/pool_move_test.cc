// device_move_cached: the cached blocks of a stream about to be destroyed serve another stream
// afterwards, on their own device, and blocks still lent are not touched.
#include <gtest/gtest.h>

#include "pool_fixture.h"

namespace wispen::test {
namespace {

using PoolMoveTest = DriverTest;

TEST_F(PoolMoveTest, CachedBlocksOfOneStreamServeAnother) {
  stream_t from = nullptr, to = nullptr;
  ASSERT_EQ(cuda_dl::api().StreamCreate(&from, 1), 0);
  ASSERT_EQ(cuda_dl::api().StreamCreate(&to, 0), 0);
  device_trim();
  const devptr_t cached = device_acquire(4096, from);
  const devptr_t lent = device_acquire(4096, from);
  device_release(cached, from);
  device_move_cached(from, to);
  device_release(lent, from);  // given back after the move: stays with `from`
  const long allocs = calls("cuMemAlloc_v2");
  const devptr_t again = device_acquire(4096, to);
  EXPECT_EQ(again, cached);
  EXPECT_EQ(calls("cuMemAlloc_v2"), allocs);
  EXPECT_EQ(device_acquire(4096, from), lent);
  device_move_cached(from, from);  // a move onto itself changes nothing
  device_release(again, to);
  device_release(lent, from);
  device_trim();
  cuda_dl::api().StreamDestroy(from);
  cuda_dl::api().StreamDestroy(to);
}

}  // namespace
}  // namespace wispen::test
