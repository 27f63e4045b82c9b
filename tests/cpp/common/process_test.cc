// Behaviour seen only from outside a process: what it prints, how it ends, and settings that
// are read once per process.
#include <gtest/gtest.h>

#include "child_process.h"

namespace wispen {
namespace {

using testing::run_program;

// The build must define the macro as a string. It is the program that each test here starts.
const char* const kHelper = WISPEN_TEST_HELPER;

TEST(Process, UsingThePoolPrintsNothingAndExitsCleanly) {
  for (const char* mode : {"loops", "exit-during-run"}) {
    const auto result = run_program({kHelper, mode});
    EXPECT_EQ(result.exit_code, 0) << mode << ": " << result.output;
    EXPECT_EQ(result.output, "") << mode;
  }
}

TEST(Process, BlockBudgetIsReadFromTheEnvironment) {
  // The variable counts KiB. "1" is raised to the minimum of 16 KiB, which is 16384 bytes, and
  // "1024" gives 1024 * 1024 = 1048576. Zero, negative, unreadable and unset values give the
  // default, 256 * 1024 = 262144.
  const std::pair<const char*, const char*> cases[] = {
      {nullptr, "262144\n"}, {"1", "16384\n"},    {"0", "262144\n"},
      {"-5", "262144\n"},    {"abc", "262144\n"}, {"1024", "1048576\n"},
  };
  for (const auto& [value, expected] : cases) {
    // Each value needs a process of its own because the setting is read once per process.
    const auto result = run_program({kHelper, "block-bytes"}, {{"WISPEN_BLOCK_KB", value}});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, expected) << (value ? value : "unset");
  }
}

TEST(Process, ThreadSettingIsReadFromTheEnvironment) {
  struct Case {
    const char* wispen;
    const char* omp;
    const char* expected;
  };
  // 4097 is out of range, so the second variable decides and gives 3. From "4,2" only the leading
  // 4 counts.
  const Case cases[] = {
      {nullptr, nullptr, "0\n"},
      {"6", "3", "6\n"},
      {"4097", "3", "3\n"},
      {nullptr, "4,2", "4\n"},
  };
  for (const Case& c : cases) {
    const auto result = run_program({kHelper, "thread-setting"},
                                    {{"WISPEN_NUM_THREADS", c.wispen}, {"OMP_NUM_THREADS", c.omp}});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, c.expected);
  }
}

}  // namespace
}  // namespace wispen
