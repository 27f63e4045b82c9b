// The mode vocabulary: every name and code of each table, the aliases, and the refusals (exact
// texts) of names and codes that no mode has.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "common/modes/output_kind.h"
#include "common/modes/precision.h"
#include "common/modes/window_kind.h"

namespace wispen {
namespace {

// The message of the std::invalid_argument that f throws; fails the test when none is thrown.
template <typename F>
std::string refusal(F&& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  ADD_FAILURE() << "no std::invalid_argument thrown";
  return {};
}

// Each table lists every mode once under its own name, with the codes 0 .. count-1 in order.
template <typename Mode, std::size_t N>
void expect_dense_codes(const std::array<ModeName<Mode>, N>& table, std::int32_t count) {
  std::int32_t next = 0;
  for (std::size_t i = 0; i < N; ++i) {
    if (!is_own_name(table, i)) continue;
    EXPECT_EQ(mode_code(table[i].mode), next) << table[i].name;
    EXPECT_EQ(find_mode(table, table[i].name), table[i].mode) << table[i].name;
    EXPECT_EQ(mode_name(table, table[i].mode), table[i].name);
    EXPECT_EQ(find_mode_code(table, next), table[i].mode);
    ++next;
  }
  EXPECT_EQ(next, count);
  EXPECT_FALSE(find_mode_code(table, -1).has_value());
  EXPECT_FALSE(find_mode_code(table, count).has_value());
}

TEST(Modes, TablesCoverDenseCodes) {
  expect_dense_codes(kPrecisionNames, 3);
  expect_dense_codes(kOutputKindNames, 4);
  expect_dense_codes(kWindowKindNames, 7);
}

TEST(Modes, OutputKindNames) {
  const std::pair<std::string_view, OutputKind> cases[] = {
      {"complex", OutputKind::kComplex},
      {"magnitude", OutputKind::kMagnitude},
      {"power", OutputKind::kPower},
      {"db", OutputKind::kDb},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(parse_output_kind(text), kind) << text;
  EXPECT_EQ(mode_code(OutputKind::kDb), 3);
}

// No near miss is read as a default: other letter case, blanks, prefixes, the empty text and
// a text that only starts with a name are all refused, quoting the text unchanged.
TEST(Modes, OutputKindRefusesEveryOtherText) {
  const std::string_view cases[] = {
      "Power", "dB", "DB", " db", "db ", "", "mag", "magnitudes", "Complex",
  };
  for (std::string_view text : cases) {
    EXPECT_EQ(refusal([&] { parse_output_kind(text); }),
              "output must be one of ('complex', 'magnitude', 'power', 'db'); got '" +
                  std::string(text) + "'")
        << text;
  }
  // Exact on length: a name followed by a NUL byte is another text.
  EXPECT_THROW(parse_output_kind(std::string_view("db\0x", 4)), std::invalid_argument);
}

TEST(Modes, OutputKindCodes) {
  for (std::int32_t code = 0; code < 4; ++code) {
    EXPECT_EQ(mode_code(output_kind_from_code(code)), code);
  }
  for (std::int32_t code : {-1, 4, 7, 1 << 30}) {
    EXPECT_EQ(refusal([&] { output_kind_from_code(code); }),
              "output kind must be one of (0 'complex', 1 'magnitude', 2 'power', 3 'db'); got " +
                  std::to_string(code));
  }
}

TEST(Modes, PrecisionCodes) {
  EXPECT_EQ(precision_from_code(0), Precision::kHalf);
  EXPECT_EQ(precision_from_code(1), Precision::kFloat);
  EXPECT_EQ(precision_from_code(2), Precision::kDouble);
  for (std::int32_t code : {3, -1, 99}) {
    EXPECT_EQ(
        refusal([&] { precision_from_code(code); }),
        "precision must be one of (0 'half', 1 'float', 2 'double'); got " + std::to_string(code));
  }
}

TEST(Modes, WindowKindNamesAndAlias) {
  const std::pair<std::string_view, WindowKind> cases[] = {
      {"hann", WindowKind::kHann},         {"hamming", WindowKind::kHamming},
      {"blackman", WindowKind::kBlackman}, {"blackmanharris", WindowKind::kBlackmanHarris},
      {"nuttall", WindowKind::kNuttall},   {"bartlett", WindowKind::kBartlett},
      {"boxcar", WindowKind::kBoxcar},     {"rect", WindowKind::kBoxcar},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(parse_window_kind(name), kind) << name;
  EXPECT_EQ(mode_name(kWindowKindNames, WindowKind::kBoxcar), "boxcar");
}

TEST(Modes, WindowKindRefusal) {
  for (std::string_view name : {"Hann", "HANN", "rectangular", "", "hann "}) {
    EXPECT_EQ(refusal([&] { parse_window_kind(name); }),
              "window must be one of ('hann', 'hamming', 'blackman', 'blackmanharris', "
              "'nuttall', 'bartlett', 'boxcar') or a float array; got '" +
                  std::string(name) + "'");
  }
}

}  // namespace
}  // namespace wispen
