/*
 * Checks how the text of two environment variables becomes a thread-count setting, and how that
 * setting becomes the count in use. One table drives both the function that takes the texts as
 * arguments and the one that reads the real environment into the shared setting. Environment and
 * setting belong to the whole process, so guard objects put them back. The integer parser
 * underneath is tested on its own at the edges of its range.
 */
#include "common/thread_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/env_integer.h"
#include "thread_setting_guard.h"

namespace wispen {
namespace {

struct EnvCase {
  const char* wispen;  // WISPEN_NUM_THREADS, null = unset
  const char* omp;     // OMP_NUM_THREADS, null = unset
  std::int32_t expected;
};

// The first variable decides if it starts with an integer from 0 to 4096. Otherwise the second is
// tried by the same rule, and failing both the result is 0. Leading whitespace, one sign and
// trailing text are allowed, so "12abc" gives 12, but "+ 7" has no digit after its sign.
// 4294967300 is 2^32 + 4, which a 32-bit wrap would turn into a valid 4.
const EnvCase kEnvCases[] = {
    {nullptr, nullptr, 0},
    {"0", "8", 0},  // explicit automatic; OMP_NUM_THREADS not consulted
    {"-0", "8", 0},
    {"4096", nullptr, 4096},
    {"4097", "3", 3},
    {"4097", nullptr, 0},
    {"1", "9", 1},
    {"-1", "5", 5},
    {"", "5", 5},
    {"abc", "5", 5},
    {"+", "5", 5},
    {"+ 7", "5", 5},
    {"99999999999", "5", 5},
    {"4294967300", "6", 6},  // saturates: must not wrap to 4
    {"4294967297", nullptr, 0},
    {"-2147483649", "2", 2},
    {"-4294967295", "2", 2},  // would wrap to 1 if taken modulo 2^32
    {"12abc", "5", 12},
    {" 7", nullptr, 7},
    {"\t\n\v\f\r 7", nullptr, 7},
    {"+7", nullptr, 7},
    {nullptr, "4,2", 4},
    {nullptr, "0", 0},
    {nullptr, "-3", 0},
    {nullptr, "4096", 4096},
    {nullptr, "4097", 0},
    {nullptr, "4294967297", 0},
    {nullptr, " +16 threads", 16},
    {nullptr, "", 0},
    {"x", "y", 0},
};

std::string describe(const EnvCase& c) {
  std::ostringstream text;
  // Quotes set an empty value apart from an unset one, which the table treats as separate cases.
  const auto show = [&text](const char* s) {
    if (s) {
      text << '"' << s << '"';
    } else {
      text << "unset";
    }
  };
  text << "WISPEN_NUM_THREADS=";
  show(c.wispen);
  text << " OMP_NUM_THREADS=";
  show(c.omp);
  return text.str();
}

TEST(ThreadSetting, EnvironmentTable) {
  for (const EnvCase& c : kEnvCases) {
    EXPECT_EQ(thread_setting_from_env(c.wispen, c.omp), c.expected) << describe(c);
  }
}

// Sets or removes an environment variable for the life of the object.
class ScopedEnv {
 public:
  // The old value is copied before the change because setenv may invalidate the pointer from
  // getenv. The name is kept as a pointer, so it must outlive the object; the callers pass
  // literals.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    set(value);
  }
  // A variable that was unset before is removed again, not left behind as an empty string.
  ~ScopedEnv() { set(saved_ ? saved_->c_str() : nullptr); }

 private:
  void set(const char* value) {
    if (value) {
      setenv(name_, value, 1);
    } else {
      unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(ThreadSetting, ReadsTheProcessEnvironment) {
  // 77 is not an expected value of any case, so a read that stored nothing would fail at the first
  // one, which expects 0.
  testing::ThreadSettingGuard restore(77);
  for (const EnvCase& c : kEnvCases) {
    ScopedEnv wispen("WISPEN_NUM_THREADS", c.wispen);
    ScopedEnv omp("OMP_NUM_THREADS", c.omp);
    read_thread_setting();
    EXPECT_EQ(thread_setting.load(), c.expected) << describe(c);
  }
}

// Each block ends its guard before the next begins, so the settings do not nest.
TEST(ThreadSetting, EffectiveCountFollowsTheSetting) {
  {
    testing::ThreadSettingGuard setting(3);
    EXPECT_EQ(effective_thread_count(), 3);
  }
  {
    testing::ThreadSettingGuard setting(0);
    EXPECT_EQ(effective_thread_count(), default_thread_count());
  }
  {
    testing::ThreadSettingGuard setting(-4);  // cannot be stored by the module, counts as automatic
    EXPECT_EQ(effective_thread_count(), default_thread_count());
  }
  EXPECT_GE(default_thread_count(), 1);
  // Repeated calls must agree.
  EXPECT_EQ(default_thread_count(), default_thread_count());
}

struct IntegerCase {
  const char* text;
  std::int64_t min_value, max_value;
  bool has_digits;
  std::int64_t value;
};

TEST(LeadingInteger, SaturatesAtTheTargetRange) {
  // Values beyond the range stop at its nearer end: 9223372036854775808 is one above INT64_MAX and
  // gives INT64_MAX, and 123 in the range 0 to 100 gives 100. Leading zeros do not count as
  // overflow. Without digits the value is 0 and has_digits tells it from a real zero.
  const IntegerCase cases[] = {
      {nullptr, INT64_MIN, INT64_MAX, false, 0},
      {"   ", INT64_MIN, INT64_MAX, false, 0},
      {"-", INT64_MIN, INT64_MAX, false, 0},
      {"9223372036854775807", INT64_MIN, INT64_MAX, true, INT64_MAX},
      {"9223372036854775808", INT64_MIN, INT64_MAX, true, INT64_MAX},
      {"-9223372036854775808", INT64_MIN, INT64_MAX, true, INT64_MIN},
      {"-99999999999999999999999", INT64_MIN, INT64_MAX, true, INT64_MIN},
      {"000000000000000000000000042", INT64_MIN, INT64_MAX, true, 42},
      {"2147483648", INT32_MIN, INT32_MAX, true, INT32_MAX},
      {"-2147483649", INT32_MIN, INT32_MAX, true, INT32_MIN},
      {"123", 0, 100, true, 100},
  };
  for (const IntegerCase& c : cases) {
    const LeadingInteger got = parse_leading_integer(c.text, c.min_value, c.max_value);
    EXPECT_EQ(got.has_digits, c.has_digits) << (c.text ? c.text : "null");
    EXPECT_EQ(got.value, c.value) << (c.text ? c.text : "null");
  }
}

}  // namespace
}  // namespace wispen
