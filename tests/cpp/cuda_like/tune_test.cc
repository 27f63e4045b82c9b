// Tuning state (hints, epoch, launch cache, NOLA set) and candidate timing on the stand-in's
// call log, with scripted event times.
#include "cuda_like/tune.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "pool_fixture.h"

namespace wispen::test {
namespace {

using TimingTest = DriverTest;

// Cuts a call-log line at its first space, which leaves the driver symbol. A line without a space
// comes back whole, since find then gives npos.
std::string first_word(const std::string& line) {
  return line.substr(0, line.find(' '));
}

TEST(ShapeHints, StoreFindClearAndEpoch) {
  const std::uint64_t on0 = shape_hint_key(1, 1024, 256, true, 1, 2, 0, 0);
  const std::uint64_t on1 = shape_hint_key(1, 1024, 256, true, 1, 2, 0, 1);
  ASSERT_NE(on0, on1);
  // Epochs are compared with this starting value, not with fixed numbers, because the counter is
  // shared by the whole process. The two stores below add one each, the lookups add nothing, and
  // the clear adds a third.
  const std::uint64_t epoch = shape_epoch();
  store_shape_hint(on1, ShapeHint{8, 2, 0, 0, 0});
  ShapeHint found{1, 1, 1, 1, 1};
  EXPECT_FALSE(find_shape_hint(on0, found));     // a hint of device 1 is not one of device 0
  EXPECT_EQ(found, (ShapeHint{1, 1, 1, 1, 1}));  // left alone
  store_shape_hint(on1, ShapeHint{16, 4, 0, 1, 48});
  ASSERT_TRUE(find_shape_hint(on1, found));
  EXPECT_EQ(found, (ShapeHint{16, 4, 0, 1, 48}));  // the second store wins
  EXPECT_EQ(shape_epoch(), epoch + 2);

  // The verified mark is set before the clear, so finding it afterwards shows that clearing hints
  // drops the hints alone.
  const std::uint64_t nola = 0xabcdef;
  mark_nola_verified(nola);
  clear_shape_hints();
  EXPECT_FALSE(find_shape_hint(on1, found));
  EXPECT_EQ(shape_epoch(), epoch + 3);
  EXPECT_TRUE(is_nola_verified(nola));  // kept across a clear
  EXPECT_FALSE(is_nola_verified(nola + 1));
}

TEST(ShapeHints, KeyFieldsAllCount) {
  const std::uint64_t base = shape_hint_key(1, 2048, 512, false, 2, 0, 0, 0);
  struct Changed {
    const char* field;
    std::uint64_t key;
  };
  // Each row changes one argument of the base key, so a field left out of the hash makes its row
  // equal to base, and the failure prints that field's name. The extra row uses -1 to cover a
  // negative value.
  const Changed cases[] = {
      {"op", shape_hint_key(2, 2048, 512, false, 2, 0, 0, 0)},
      {"n_fft", shape_hint_key(1, 4096, 512, false, 2, 0, 0, 0)},
      {"hop", shape_hint_key(1, 2048, 256, false, 2, 0, 0, 0)},
      {"center", shape_hint_key(1, 2048, 512, true, 2, 0, 0, 0)},
      {"prec", shape_hint_key(1, 2048, 512, false, 1, 0, 0, 0)},
      {"output", shape_hint_key(1, 2048, 512, false, 2, 3, 0, 0)},
      {"extra", shape_hint_key(1, 2048, 512, false, 2, 0, -1, 0)},
      {"device", shape_hint_key(1, 2048, 512, false, 2, 0, 0, 3)},
  };
  for (const Changed& c : cases) EXPECT_NE(c.key, base) << c.field;
}

TEST(LaunchCache, PutOverwrites) {
  LaunchCacheEntry first;
  first.grid_x = 7;
  first.window = 0x1000;
  // Copied from first, so only the grid and the staged flag differ. Reading back 9 rather than 7
  // shows that the second put replaced the entry under key 42.
  LaunchCacheEntry second = first;
  second.grid_x = 9;
  second.staged_four_step = true;
  launch_cache_put(42, first);
  launch_cache_put(42, second);
  LaunchCacheEntry out;
  ASSERT_TRUE(launch_cache_get(42, out));
  EXPECT_EQ(out.grid_x, 9);
  EXPECT_TRUE(out.staged_four_step);
  EXPECT_EQ(out.window, 0x1000u);
  EXPECT_FALSE(launch_cache_get(43, out));
}

TEST(FrameTuneCandidates, BothSidesOf512) {
  const std::vector<ShapeHint> small = frame_tune_candidates(512);
  ASSERT_EQ(small.size(), 11u);
  EXPECT_EQ(small[0], ShapeHint{});
  EXPECT_EQ(small[4], (ShapeHint{8, 8, 0, 0, 0}));
  EXPECT_EQ(small[8], (ShapeHint{16, 8, 0, 0, 0}));
  EXPECT_EQ(small[9], (ShapeHint{0, 0, 0, 0, 240}));
  EXPECT_EQ(small[10], (ShapeHint{0, 0, 0, 0, 48}));
  // Above 512 the candidates with fpb 8 are gone. Up to 512 the list is the default, four entries
  // starting with 8, four starting with 16, and two window-size entries: 1 + 4 + 4 + 2 = 11.
  // Without the two fpb 8 entries it is 9, and {16, 1} moves up to index 4.
  const std::vector<ShapeHint> large = frame_tune_candidates(1024);
  ASSERT_EQ(large.size(), 9u);
  EXPECT_EQ(large[3], (ShapeHint{8, 4, 0, 0, 0}));
  EXPECT_EQ(large[4], (ShapeHint{16, 1, 0, 0, 0}));
  for (const ShapeHint& h : large) EXPECT_NE(h.fpb, 8);
}

TEST_F(TimingTest, FlushSizeFromTheL2AttributeOneBufferPerDevice) {
  struct Case {
    int device;
    int attribute;  // L2 size the device reports; < 0: the query fails
    std::uint64_t bytes;
  };
  // A reported size is taken as it is, while a size of 0 and a failed query both fall back to 64
  // MiB. Each device has one row only, because a buffer once made is returned again with the size
  // it got first.
  const Case cases[] = {{2, 1 << 20, 1 << 20}, {3, 0, 64ull << 20}, {1, -1, 64ull << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    if (c.attribute >= 0) {
      standin().set_attribute(c.device, 38, c.attribute);
    } else {
      // The third argument is the number of calls let through before the failure. At 0 the next
      // attribute query fails, so no other query may come between this line and l2_flush_buffer.
      standin().fail("cuDeviceGetAttribute", 1, 0, 1);
    }
    L2Flush& fl = l2_flush_buffer(c.device);
    EXPECT_EQ(fl.bytes, c.bytes);
    const long allocs = calls("cuMemAlloc_v2");
    EXPECT_EQ(&l2_flush_buffer(c.device), &fl);  // the second tuning reuses it
    EXPECT_EQ(calls("cuMemAlloc_v2"), allocs);
  }
  EXPECT_NE(l2_flush_buffer(2).buf->p, l2_flush_buffer(3).buf->p);
  ensure_device(0);
}

TEST_F(TimingTest, EachRunSitsBetweenItsEventsAndTheMinimumIsReturned) {
  standin().set_attribute(0, 38, 4096);
  L2Flush& fl = l2_flush_buffer(0);
  DeviceBuffer work{device_acquire(256, nullptr), nullptr};
  int runs = 0;
  // The callable returns void, which ASSERT_EQ needs in order to compile inside it.
  const TimedRun t{fl, [&] {
                     ++runs;
                     ASSERT_EQ(memsetD8Async(work.p, 1, 256, nullptr), 0);  // the "launch"
                   }};
  // Also resets the call counts, so that the exact numbers checked below leave out the setup
  // above.
  standin().clear_log();
  // The smallest time is in the middle, so returning the first or the last run's time would fail.
  script_elapsed({0.75f, 0.25f, 0.5f});
  EXPECT_FLOAT_EQ(time_candidate_ms(t, 3), 0.25f);
  EXPECT_EQ(runs, 3);
  std::vector<std::string> order;
  for (const std::string& line : standin().log()) {
    const std::string word = first_word(line);
    if (word == "cuMemsetD8Async") {
      // Flush and run are both memsets and are told apart by their size in the log: the run fills
      // 256 bytes. Searching for fl.bytes keeps this right whatever size the buffer was given.
      order.push_back(line.find(std::to_string(fl.bytes) + " 0 ") != std::string::npos ? "flush"
                                                                                       : "run");
    } else if (word == "cuEventRecord" || word == "cuStreamSynchronize") {
      order.push_back(word);
    }
  }
  std::vector<std::string> expected;
  // The flush comes before the start event, so its cost stays out of the measured interval. A
  // single synchronize follows the last run, and with two events per run three runs make six.
  for (int i = 0; i < 3; ++i) {
    expected.insert(expected.end(), {"flush", "cuEventRecord", "run", "cuEventRecord"});
  }
  expected.push_back("cuStreamSynchronize");
  EXPECT_EQ(order, expected);
  EXPECT_EQ(calls("cuEventCreate"), 6);
  EXPECT_EQ(calls("cuEventDestroy_v2"), 6);
  EXPECT_EQ(calls("cuEventElapsedTime"), 3);

  standin().clear_log();
  // With no run to take a minimum over, the result is 1e30f, which loses against any real time.
  // Each of the two calls still synchronizes once, hence the count of 2.
  EXPECT_EQ(time_candidate_ms(t, 0), 1e30f);
  EXPECT_EQ(time_candidate_ms(t, -4), 1e30f);
  EXPECT_EQ(runs, 3);  // nothing enqueued or timed
  EXPECT_EQ(calls("cuStreamSynchronize"), 2);
  EXPECT_EQ(calls("cuEventCreate"), 0);
}

TEST_F(TimingTest, FailuresDestroyTheEventsAndPassThrough) {
  L2Flush& fl = l2_flush_buffer(0);
  const TimedRun throwing{fl, [] { throw std::invalid_argument("candidate refused"); }};
  try {
    time_candidate_ms(throwing, 4);
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "candidate refused");
  }
  EXPECT_EQ(calls("cuEventDestroy_v2"), calls("cuEventCreate"));
  // An empty callable is not checked beforehand; it throws when the first run calls it.
  EXPECT_THROW(time_candidate_ms(TimedRun{fl, {}}, 1), std::bad_function_call);

  struct Failing {
    const char* symbol;
    int skip;
    const char* message;
  };
  // The messages hold the line numbers and expressions of the tune source, so moving or rewording
  // those calls means updating this table. With two runs, skip 1 for cuEventRecord lets the first
  // start event through and fails the first end event, and skip 1 for cuEventElapsedTime fails on
  // the second run's time.
  const Failing cases[] = {
      {"cuEventCreate", 2, "src/cuda_like/tune:111: eventCreate(&ev) failed: "},
      {"cuMemsetD8Async", 0,
       "src/cuda_like/tune:121: memsetD8Async(fl.buf->p, 0, fl.bytes, nullptr) failed: "},
      {"cuEventRecord", 1, "src/cuda_like/tune:124: eventRecord(ee.v[i], nullptr) failed: "},
      {"cuStreamSynchronize", 0, "src/cuda_like/tune:126: streamSynchronize(nullptr) failed: "},
      {"cuEventElapsedTime", 1,
       "src/cuda_like/tune:130: eventElapsedTime(&ms, se.v[i], ee.v[i]) failed: "},
  };
  const TimedRun quiet{fl, [] {}};
  for (const Failing& c : cases) {
    SCOPED_TRACE(c.symbol);
    standin().clear_log();
    standin().fail(c.symbol, 1, c.skip, 1);
    try {
      time_candidate_ms(quiet, 2);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(what_of(e), c.message);
    }
    standin().clear_failures();
    // A refused create is counted as a call but yields no event to destroy: the third create
    // fails, so three creates go with two destroys.
    const long refused = std::string(c.symbol) == "cuEventCreate" ? 1 : 0;
    EXPECT_EQ(calls("cuEventDestroy_v2"), calls("cuEventCreate") - refused);
  }
}

TEST_F(TimingTest, TimesAHandWrittenKernelOnTheCpuExecutor) {
  const char* source = R"(
extern "C" __global__ void __launch_bounds__(256) tune_count(int* counts, int n) {
  int i = blockIdx.x * 256 + threadIdx.x;
  if (i < n) counts[i] += 1;
}
)";
  const device_handle_t dev = ensure_device(0);
  const kernel_function_t fn = get_function(
      "tune_count_", dev, [&] { return std::string(source); }, "tune_count");
  // Not a multiple of 256: (1000 + 255) / 256 gives 4 blocks, or 1024 threads, and the kernel's
  // bound check keeps the last 24 from writing past the buffer.
  const int n = 1000;
  DeviceBuffer counts{device_acquire(n * sizeof(int), nullptr), nullptr};
  // The kernel only increments, so the final count of 5 rests on this zero fill.
  ASSERT_EQ(memsetD8Async(counts.p, 0, n * sizeof(int), nullptr), 0);
  devptr_t p = counts.p;
  int count = n;
  // Holds addresses, not values, so p and count must stay alive until the last launch.
  void* args[] = {&p, &count};
  const TimedRun t{
      l2_flush_buffer(0), [&] {
        EXPECT_EQ(launch_kernel(fn, (n + 255) / 256, 1, 256, 0, args, "tune_count", nullptr), 0);
      }};
  const float best = time_candidate_ms(t, 5);
  // Times are not scripted here, so only a range is checked; a result below 1e30f means that a run
  // was timed.
  EXPECT_GE(best, 0.0f);
  EXPECT_LT(best, 1e30f);
  std::vector<int> out(n);
  ASSERT_EQ(memcpyDtoH(out.data(), counts.p, n * sizeof(int)), 0);
  EXPECT_EQ(out, std::vector<int>(n, 5));  // every run ran once, in full
  EXPECT_EQ(standin().launch_count(), 5u);
}

}  // namespace
}  // namespace wispen::test
