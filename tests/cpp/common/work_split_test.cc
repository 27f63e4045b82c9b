/*
 * Pins down, with tables of worked inputs, the arithmetic that divides rows and tasks among
 * threads and the parsing of the block budget. The table tests pass the thread count as an
 * argument, so their results do not depend on the machine. One further test sets the shared thread
 * count through a guard and checks that the short forms follow it at each call.
 */
#include "common/work_split.h"

#include <gtest/gtest.h>

#include "common/thread_settings.h"
#include "thread_setting_guard.h"

namespace wispen {
namespace {

constexpr std::int64_t kKiB = 1024;

TEST(ChunkRows, Table) {
  struct Case {
    std::int64_t threads;
    std::int32_t width;
    std::int64_t count, align, expected;
  };
  // The count is divided by four times the threads and rounded up, capped at 131072 / width, and
  // finally rounded up to a multiple of align. That last step may exceed both the cap and the
  // count.
  const Case cases[] = {
      {4, 1024, 1000, 8, 64},     // ceil(1000 / 16) = 63, rounded up to 64
      {4, 1024, 0, 8, 8},         // never below the granule
      {8, 4096, 100000, 8, 32},   // the cap 131072 / 4096
      {4, 4096, 100000, 24, 48},  // the cap, rounded up past it
      {4, 1024, 10, 1000, 1000},  // rounded up past the count
      {4, 1024, 1000, 0, 63},     // granule below 1 counts as 1
      {4, 1024, 1000, -7, 63},
      {4, 262144, 1000, 1, 1},  // cap never below 1
      {1, 1, INT64_MAX, 1, 131072},
      {4, 1, INT64_MAX, INT64_MAX, INT64_MAX},  // no overflow in the rounding
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chunk_rows_for_threads(c.threads, c.width, c.count, c.align), c.expected)
        << "T=" << c.threads << " width=" << c.width << " count=" << c.count
        << " align=" << c.align;
  }
}

TEST(BlockRows, Table) {
  struct Case {
    std::int64_t threads, budget;
    std::int32_t width, align;
    std::int64_t weight, total;
    std::int32_t elem_bytes;
    std::int64_t expected;
  };
  // Starts from budget / (width * elem_bytes), here 262144 / 8192 = 32 rows. The rows are halved
  // while blocks times weight is below 4T, but not below the granule. With total counted in
  // elements, 32 rows of 1024 make ceil(100000 / 32768) = 4 blocks, too few for a weight of 1. The
  // last case multiplies a weight of INT64_MAX by more than one block, so that product must not
  // wrap.
  const Case cases[] = {
      {4, 256 * kKiB, 1024, 8, 1, 100000, 8, 8},  // 32 -> 16 -> 8: too few blocks until the granule
      {4, 256 * kKiB, 1024, 8, 4, 100000, 8, 32},  // 4 blocks x weight 4 = 16 = 4T
      {8, 256 * kKiB, 512, 8, 1, 10000000, 4, 128},
      {4, 256 * kKiB, 1024, 8, 1, 0, 8, 8},           // nothing to cover: the granule
      {4, 256 * kKiB, 100000, 8, 1, 100000, 8, 8},    // a row larger than the budget
      {4, 256 * kKiB, 1024, 0, 100, 100000, 8, 32},   // granule below 1 counts as 1
      {4, 256 * kKiB, 1000, 3, 100, 1 << 30, 8, 30},  // rounded down to the granule
      {4, 1024 * kKiB, 1024, 8, 1, 1 << 30, 8, 128},
      {4, INT64_MAX / 1024 * 1024, 1, 1, INT64_MAX, INT64_MAX, 1, INT64_MAX / 1024 * 1024},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(block_rows_for_threads(c.threads, c.budget, c.width, c.align, c.weight, c.total,
                                     c.elem_bytes),
              c.expected)
        << "T=" << c.threads << " budget=" << c.budget << " width=" << c.width
        << " align=" << c.align << " weight=" << c.weight << " total=" << c.total;
  }
}

TEST(TaskGrain, Table) {
  struct Case {
    std::int64_t threads;
    std::int32_t cap;
    std::int64_t n;
    std::int32_t expected;
  };
  // With several threads the grain is ceil(n / 4T), limited by the cap: 1000 / 16 rounds up to 63,
  // which a cap of 16 cuts to 16. A single thread takes all n at once and ignores the cap. Results
  // stay between 1 and INT32_MAX.
  const Case cases[] = {
      {4, 16, 1000, 16},
      {4, 16, 1, 1},
      {4, 1, 1000, 1},
      {8, 16, 10, 1},
      {1, 16, 1000, 1000},
      {4, 0, 1000, 1},
      {4, -5, 1000, 1},
      {4, 100, 1000, 63},
      {4, 16, 0, 1},
      {4, 16, -9, 1},
      {1, 16, INT64_MAX, INT32_MAX},
      {4, INT32_MAX, INT64_MAX, INT32_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(task_grain_for_threads(c.threads, c.cap, c.n), c.expected)
        << "T=" << c.threads << " cap=" << c.cap << " n=" << c.n;
  }
}

TEST(WorkSplit, PlainFormsUseTheCurrentThreadCount) {
  testing::ThreadSettingGuard setting(4);
  EXPECT_EQ(chunk_rows(1024, 1000, 8), 64);
  EXPECT_EQ(task_grain(16, 1000), 16);
  // The budget depends on the environment, so the expected value is computed from block_bytes()
  // rather than written as a number.
  EXPECT_EQ(block_rows(1024, 8, 4, 100000, 8),
            block_rows_for_threads(4, block_bytes(), 1024, 8, 4, 100000, 8));
  // The guard still restores the setting it saved, whatever is stored in between.
  thread_setting.store(1);  // read afresh at every call
  EXPECT_EQ(task_grain(16, 1000), 1000);
}

TEST(BlockBudget, FromEnvironmentText) {
  // The text counts KiB and only its leading number matters, so " +64kb" is 64. Positive values
  // below 16 are raised to 16, and anything without a positive number gives 256. A huge number
  // saturates at the largest multiple of 1024 that fits.
  const std::pair<const char*, std::int64_t> cases[] = {
      {nullptr, 256 * kKiB},
      {"", 256 * kKiB},
      {"0", 256 * kKiB},
      {"-5", 256 * kKiB},
      {"abc", 256 * kKiB},
      {"1", 16 * kKiB},
      {"15", 16 * kKiB},
      {"16", 16 * kKiB},
      {"1024", 1024 * kKiB},
      {" +64kb", 64 * kKiB},
      {"99999999999999999999", INT64_MAX / 1024 * 1024},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(block_bytes_from_text(text), expected) << (text ? text : "unset");
  }
}

}  // namespace
}  // namespace wispen
