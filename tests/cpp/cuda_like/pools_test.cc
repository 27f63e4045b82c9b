// The pinned and device pools on the stand-in driver's call log and live-block counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>
#include <vector>

#include "pool_fixture.h"

namespace wispen::test {
namespace {

using PoolTest = DriverTest;

// Uses EXPECT because gtest's ASSERT macros return without a value, which a function returning a
// stream cannot do.
stream_t make_stream() {
  stream_t s = nullptr;
  EXPECT_EQ(cuda_dl::api().StreamCreate(&s, 0), 0);
  return s;
}

// One row of the reuse tables: a block of the first size is given back, then the second size is
// asked for. The pinned table leaves the stream flag false, as pinned blocks are acquired without
// a stream.
struct ReuseCase {
  const char* what;
  std::size_t cached;  // size of the block given back first
  std::size_t asked;   // size asked next
  bool other_stream;   // asked on another stream than the one it was given back on
  bool reused;
};

TEST_F(PoolTest, DeviceReuseFollowsSizeAndStreamRules) {
  const stream_t other = make_stream();
  const ReuseCase cases[] = {
      {"0 bytes is a 256-byte block", 0, 256, false, true},
      {"twice the request is reused", 2000, 1000, false, true},
      {"more than twice is not", 2001, 1000, false, false},
      {"a smaller block is not", 999, 1000, false, false},
      {"same size, same stream", 4096, 4096, false, true},
      {"same size, other stream", 4096, 4096, true, false},
  };
  for (const ReuseCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Leftovers of the row before would spoil the counts. In the third row the 2000-byte block of
    // the second is too small for 2001 but fits 1000, so the second request would allocate nothing
    // where one allocation is expected.
    device_trim();
    const devptr_t first = device_acquire(c.cached, nullptr);
    device_release(first, nullptr);
    const long allocs = calls("cuMemAlloc_v2");
    const devptr_t second = device_acquire(c.asked, c.other_stream ? other : nullptr);
    EXPECT_EQ(second == first, c.reused);
    // The address shows which block came back; the count shows that a different block came from
    // the driver and not from the cache.
    EXPECT_EQ(calls("cuMemAlloc_v2") - allocs, c.reused ? 0 : 1);
    device_release(second, c.other_stream ? other : nullptr);
  }
  // A rejected candidate stays cached and the new block has the request's size.
  device_trim();
  // Cleared after the trim, so that the frees of the trim do not count against the expected zero
  // below.
  standin().clear_log();
  device_release(device_acquire(2001, nullptr), nullptr);
  device_release(device_acquire(1000, nullptr), nullptr);
  EXPECT_EQ(standin().log_of("cuMemAlloc_v2"),
            (std::vector<std::string>{"cuMemAlloc_v2 2001", "cuMemAlloc_v2 1000"}));
  EXPECT_EQ(calls("cuMemFree_v2"), 0);
  EXPECT_EQ(cuda_dl::api().StreamDestroy(other), 0);
}

TEST_F(PoolTest, PinnedReuseFollowsSizeRules) {
  // A 0-byte request becomes a 256-byte block, which may serve 200 bytes because 256 lies between
  // 200 and twice 200.
  const ReuseCase cases[] = {
      {"0 bytes is a 256-byte block", 0, 200, false, true},
      {"twice the request is reused", 2000, 1000, false, true},
      {"more than twice is not", 2001, 1000, false, false},
  };
  for (const ReuseCase& c : cases) {
    SCOPED_TRACE(c.what);
    pinned_trim();
    void* first = pinned_acquire(c.cached);
    pinned_release(first);
    const long allocs = calls("cuMemHostAlloc");
    void* second = pinned_acquire(c.asked);
    EXPECT_EQ(second == first, c.reused);
    EXPECT_EQ(calls("cuMemHostAlloc") - allocs, c.reused ? 0 : 1);
    pinned_release(second);
  }
}

TEST_F(PoolTest, NullAndForeignPointersOnRelease) {
  device_release(0, nullptr);
  pinned_release(nullptr);
  // SetUp leaves the log empty, so this proves that releasing null makes no driver call at all.
  EXPECT_TRUE(standin().log().empty());

  // Blocks the pools did not lend are freed at once.
  devptr_t foreign = 0;
  // Allocated directly through the driver API, so the pools have no record of lending these
  // blocks.
  ASSERT_EQ(cuda_dl::api().MemAlloc(&foreign, 512), 0);
  void* foreign_host = nullptr;
  ASSERT_EQ(cuda_dl::api().MemHostAlloc(&foreign_host, 512, 0), 0);
  const std::size_t device_live = live_device_blocks();
  const std::size_t host_live = live_host_blocks();
  device_release(foreign, nullptr);
  pinned_release(foreign_host);
  EXPECT_EQ(live_device_blocks(), device_live - 1);
  EXPECT_EQ(live_host_blocks(), host_live - 1);
}

TEST_F(PoolTest, OutOfMemoryFlushesEveryBucketAndRetriesOnce) {
  const stream_t other = make_stream();
  // Cache blocks on two devices and two streams.
  const devptr_t a = device_acquire(1 << 12, nullptr);
  const devptr_t b = device_acquire(1 << 12, other);
  ensure_device(1);
  const devptr_t c = device_acquire(1 << 12, nullptr);
  device_release(c, nullptr);
  ensure_device(0);
  device_release(a, nullptr);
  device_release(b, other);
  // Counts the three cached blocks: two on device 0 under different streams and one on device 1.
  const std::size_t live = live_device_blocks();

  // The last argument is how many calls fail. The first attempt fails, the pool flushes, and the
  // second succeeds, which makes two calls in the log.
  standin().fail("cuMemAlloc_v2", cuda_dl::CUDA_ERROR_OUT_OF_MEMORY, 0, 1);
  const long allocs = calls("cuMemAlloc_v2");
  const devptr_t big = device_acquire(1 << 20, nullptr);
  EXPECT_EQ(calls("cuMemAlloc_v2") - allocs, 2);
  EXPECT_EQ(live_device_blocks(), live - 3 + 1);  // all three cached blocks freed
  device_release(big, nullptr);

  // Out of memory twice: the error after the single retry, nothing else freed or lent.
  standin().fail("cuMemAlloc_v2", cuda_dl::CUDA_ERROR_OUT_OF_MEMORY, 0, 2);
  const long before = calls("cuMemAlloc_v2");
  try {
    // The only cached block is the 1 MiB one given back above, too small for 4 MiB, so the request
    // has to reach the driver.
    device_acquire(1 << 22, nullptr);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    // The expected text holds the position of the check in the pool's source, so an edit that
    // moves that check changes this string too.
    EXPECT_EQ(what_of(e), "src/cuda/device_pool:69: r [cuMemAlloc] failed: ");
  }
  EXPECT_EQ(calls("cuMemAlloc_v2") - before, 2);
  // Before this request live - 3 + 1 blocks existed; the flush also frees the 1 MiB block, which
  // leaves live - 3.
  EXPECT_EQ(live_device_blocks(), live - 3);

  // Another failure is not retried and keeps the cache.
  device_release(device_acquire(1 << 12, nullptr), nullptr);
  // Taken with the 4096-byte block in the cache, so an unwanted flush would show as a lower count.
  const std::size_t cached = live_device_blocks();
  standin().fail("cuMemAlloc_v2", 1, 0, 1);
  const long once = calls("cuMemAlloc_v2");
  EXPECT_THROW(device_acquire(1 << 23, nullptr), std::runtime_error);
  EXPECT_EQ(calls("cuMemAlloc_v2") - once, 1);
  EXPECT_EQ(live_device_blocks(), cached);
  EXPECT_EQ(cuda_dl::api().StreamDestroy(other), 0);
}

TEST_F(PoolTest, PinnedFailureTrimsAndRetriesOnceWithStateUnchanged) {
  pinned_release(pinned_acquire(300));  // one cached block
  const std::size_t live = live_host_blocks();
  standin().fail("cuMemHostAlloc", 1, 0, 1);
  void* p = pinned_acquire(1 << 16);  // any failure: trim, then one more try
  // The cached 300-byte block is freed and the 64 KiB block takes its place, so the total is
  // unchanged.
  EXPECT_EQ(live_host_blocks(), live - 1 + 1);
  pinned_release(p);

  standin().fail("cuMemHostAlloc", 1, 0, 2);
  const long before = calls("cuMemHostAlloc");
  try {
    // The cached 64 KiB block cannot serve 128 KiB, so both injected failures are met: one on the
    // first try, one after the trim.
    pinned_acquire(1 << 17);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(what_of(e), "src/cuda/pinned_pool:57: r [cuMemHostAlloc] failed: ");
  }
  EXPECT_EQ(calls("cuMemHostAlloc") - before, 2);
  // The trim between the two tries frees the 64 KiB block, and the failed request adds none.
  EXPECT_EQ(live_host_blocks(), live - 1);
  standin().clear_failures();
  void* retried = pinned_acquire(1 << 17);  // the next call tries again
  EXPECT_NE(retried, nullptr);
  pinned_release(retried);
}

TEST_F(PoolTest, BlocksReturnToTheirOwnDeviceWhateverIsCurrent) {
  const devptr_t on0 = device_acquire(8192, nullptr);
  ensure_device(1);
  device_release(on0, nullptr);  // released while device 1 is current
  const devptr_t on1 = device_acquire(8192, nullptr);
  EXPECT_NE(on1, on0);  // device 1 never receives device 0's block
  ensure_device(0);
  device_release(on1, nullptr);  // and device 1's goes back to device 1
  // Both blocks have the same size and the null stream, so only the owning device tells them
  // apart. Each must come back on its own device although it was released while the other was
  // current.
  EXPECT_EQ(device_acquire(8192, nullptr), on0);
  ensure_device(1);
  EXPECT_EQ(device_acquire(8192, nullptr), on1);
  device_release(on1, nullptr);
  ensure_device(0);
  device_release(on0, nullptr);
}

TEST_F(PoolTest, TrimFreesOnlyCachedBlocks) {
  const devptr_t lent = device_acquire(5000, nullptr);
  // The first block is still lent, so this request gets a second one; only this one is in the
  // cache when the trim runs.
  const devptr_t cached = device_acquire(5000, nullptr);
  device_release(cached, nullptr);
  const std::size_t live = live_device_blocks();
  device_trim();
  EXPECT_EQ(live_device_blocks(), live - 1);
  device_release(lent, nullptr);  // still known: cached again, not freed
  EXPECT_EQ(live_device_blocks(), live - 1);
  const long allocs = calls("cuMemAlloc_v2");
  EXPECT_EQ(device_acquire(5000, nullptr), lent);
  EXPECT_EQ(calls("cuMemAlloc_v2"), allocs);
  device_release(lent, nullptr);
}

TEST_F(PoolTest, ThreadsAcquireAndReleaseAtOnce) {
  std::mutex held_mutex;
  std::set<devptr_t> held;  // blocks lent right now: a block is never lent twice
  std::atomic<int> doubles{0};
  const std::size_t live = live_device_blocks();
  const std::size_t host_live = live_host_blocks();
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // The thread number is captured by value, because the loop changes it while earlier threads
    // still run.
    threads.emplace_back([&, t] {
      // The current device belongs to the calling thread, so each worker sets its own: even
      // numbers use device 0 and odd ones device 1.
      ensure_device(t % 2);
      for (int i = 0; i < 200; ++i) {
        // Sizes cycle through 256, 512, 1024, 2048 and 4096, shifted by the thread number: thread
        // 3 at step 4 gets 7 % 5 = 2, hence 1024 bytes.
        const std::size_t bytes = 256u << ((i + t) % 5);
        DeviceBuffer b{device_acquire(bytes, nullptr), nullptr};
        void* h = pinned_acquire(bytes);
        {
          std::lock_guard<std::mutex> lock(held_mutex);
          if (!held.insert(b.p).second) ++doubles;
        }
        std::memset(h, t, bytes);
        {
          std::lock_guard<std::mutex> lock(held_mutex);
          // Must come before the buffer gives its block back at the end of the iteration.
          // Otherwise another thread could be lent the block while its address is still in the
          // set, and a correct reuse would count as a double.
          held.erase(b.p);
        }
        pinned_release(h);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(doubles.load(), 0);
  // Released blocks stay cached and count as live, so both pools are emptied before comparing.
  // Equal counts then mean that no worker leaked a block on either device.
  device_trim();
  pinned_trim();
  EXPECT_EQ(live_device_blocks(), live);
  EXPECT_EQ(live_host_blocks(), host_live);
}

TEST_F(PoolTest, UploadMovesCountTimesWidthThroughAPinnedBlock) {
  // 592 bytes, enough for the widest case; the narrower widths upload a prefix. The byte values
  // wrap around after 255.
  std::vector<unsigned char> data(16 * 37);
  std::iota(data.begin(), data.end(), 1);
  struct Width {
    std::size_t bytes;
    DeviceBuffer (*upload)(const void*, std::size_t);
  };
  for (const Width w : {Width{4, upload_to_device_4}, Width{8, upload_to_device_8},
                        Width{16, upload_to_device_16}}) {
    SCOPED_TRACE(w.bytes);
    pinned_trim();
    standin().clear_log();
    const std::size_t host_live = live_host_blocks();
    const std::size_t count = 37;
    DeviceBuffer b = w.upload(data.data(), count);
    std::vector<unsigned char> back(count * w.bytes);
    ASSERT_EQ(memcpyDtoH(back.data(), b.p, back.size()), 0);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin()));
    // With 37 elements the widths need 148, 296 and 592 bytes. The first is raised to the 256-byte
    // minimum, the others are asked for as they are.
    EXPECT_EQ(
        standin().log_of("cuMemHostAlloc"),
        std::vector<std::string>{"cuMemHostAlloc " +
                                 std::to_string(std::max<std::size_t>(256, back.size())) + " 0"});
    EXPECT_EQ(live_host_blocks(), host_live + 1);  // given back: a second upload reuses it
    const DeviceBuffer again = w.upload(data.data(), count);
    EXPECT_EQ(calls("cuMemHostAlloc"), 1);
  }
}

TEST_F(PoolTest, FailedUploadGivesBothBlocksBack) {
  const double values[64] = {1.0};
  const std::size_t live = live_device_blocks();
  // Fails the copy to the device, which comes after both the pinned and the device block have been
  // acquired.
  standin().fail("cuMemcpyHtoD_v2", 1, 0, 1);
  try {
    upload_to_device_8(values, 64);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(what_of(e),
              "src/cuda/device_pool:122: ::wispen::cuda_dl::api().MemcpyHtoD(b.p, s.p, bytes) "
              "failed: ");
  }
  // Read after the failed upload, so its own allocations are left out and the retry must add none.
  const long device_allocs = calls("cuMemAlloc_v2");
  const long host_allocs = calls("cuMemHostAlloc");
  const DeviceBuffer b = upload_to_device_8(values, 64);  // both blocks come from the pools
  EXPECT_EQ(calls("cuMemAlloc_v2"), device_allocs);
  EXPECT_EQ(calls("cuMemHostAlloc"), host_allocs);
  // The block of the failed upload is the one now lent, so the two uploads together add a single
  // device block.
  EXPECT_EQ(live_device_blocks(), live + 1);
}

}  // namespace

// Cuts behind the first marker, which drops the driver's own error text; a message without the
// marker is returned whole.
std::string what_of(const std::exception& e) {
  const std::string text = e.what();
  const std::string marker = " failed: ";
  const std::size_t at = text.find(marker);
  return at == std::string::npos ? text : text.substr(0, at + marker.size());
}

}  // namespace wispen::test
