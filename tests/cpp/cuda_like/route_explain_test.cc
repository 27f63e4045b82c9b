// The route explanation over lengths at the ends of the 32-bit range, every op and both
// precisions, on the stand-in driver. The sanitizer build runs it too: shared-byte counts past
// 32 bits must neither overflow nor reach the planners that count in int. (The explanations of
// ordinary lengths are checked from Python against worked cases.)
#include "cuda_like/route_explain.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>

#include "pool_fixture.h"

namespace wispen {
namespace {

const RouteEntry* find_entry(const RouteExplanation& e, const std::string& key) {
  for (const RouteEntry& entry : e) {
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

std::int64_t int_of(const RouteExplanation& e, const std::string& key) {
  const RouteEntry* entry = find_entry(e, key);
  EXPECT_NE(entry, nullptr) << key;
  return entry == nullptr ? -1 : std::get<std::int64_t>(entry->value);
}

class RouteExplain : public test::DriverTest {};

TEST_F(RouteExplain, ExtremeLengthsAreExplainedOrRefusedCleanly) {
  const char* ops[] = {"stft", "mel", "istft", "fft", "rfft"};
  const std::int32_t lengths[] = {INT_MIN,       -5,      0,           1,      2, 3, 4097, 1 << 27,
                                  (1 << 28) + 3, 1 << 30, INT_MAX - 1, INT_MAX};
  for (const char* op : ops) {
    for (const std::int32_t n : lengths) {
      for (const std::int32_t prec : {1, 2}) {
        SCOPED_TRACE(std::string(op) + " " + std::to_string(n) + " prec " + std::to_string(prec));
        RouteExplanation e;
        try {
          e = explain_route(op, n, prec, 0);
        } catch (const std::length_error& error) {
          // Lengths whose Bluestein padding passes 2^31 have no route.
          EXPECT_STREQ(error.what(), "bluestein_length: padded length exceeds 2147483647");
          continue;
        }
        const std::int64_t frame_len = int_of(e, "frame_len");
        ASSERT_GE(frame_len, 1);
        std::int64_t product = 1;
        for (const int r : std::get<std::vector<int>>(find_entry(e, "schedule")->value)) {
          product *= r;
        }
        EXPECT_EQ(product, frame_len);
        const std::int64_t elem = prec == 2 ? 16 : 8;
        EXPECT_GE(int_of(e, "smem"), frame_len * elem);
        EXPECT_LE(int_of(e, "smem"), 2 * frame_len * elem + elem);
        ASSERT_NE(find_entry(e, "core"), nullptr);
      }
    }
  }
}

}  // namespace
}  // namespace wispen
