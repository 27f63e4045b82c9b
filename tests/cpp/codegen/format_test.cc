// The "$" formatter, the argument texts and the 17-digit printing of doubles.
#include "codegen/format.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

#include "codegen/kernel_body.h"

namespace wispen::codegen {
namespace {

// Checks how templates and their arguments turn into text, from the placeholder rule up to the
// last digit of a double. This helper turns a thrown std::logic_error into its message so that the
// exact wording can be compared; another kind of exception passes through and fails the test.
// Doubles are checked against fixed examples, against C's own printf as a reference, and by
// reading the text back to the same value. The random generators have fixed seeds, so a failure
// can be repeated.
std::string format_error(std::string_view tmpl, const std::vector<std::string>& args) {
  try {
    codegen_format(tmpl, args);
  } catch (const std::logic_error& e) {
    return e.what();
  }
  return "no error";
}

TEST(CodegenFormat, FillsPlaceholdersLeftToRight) {
  struct Case {
    const char* tmpl;
    std::vector<std::string> args;
    const char* want;
  };
  const Case cases[] = {
      {"no placeholders", {}, "no placeholders"},
      {"", {}, ""},
      {"$", {"x"}, "x"},
      {"$ = $ + $;", {"a", "b", "c"}, "a = b + c;"},
      {"$$", {"ab", "cd"}, "abcd"},
      {"[$]", {""}, "[]"},
      {"$", {"$"}, "$"},  // argument text is never formatted again
  };
  for (const Case& c : cases) EXPECT_EQ(codegen_format(c.tmpl, c.args), c.want);
}

TEST(CodegenFormat, CountMismatchIsALogicError) {
  // The message ends with the whole template rather than the spot where the count went wrong, so a
  // caller can find the faulty line by its text.
  EXPECT_EQ(format_error("$", {}), "codegen format: too few args: $");
  EXPECT_EQ(format_error("a $ b $", {"x"}), "codegen format: too few args: a $ b $");
  EXPECT_EQ(format_error("plain", {"x"}), "codegen format: too many args: plain");
  EXPECT_EQ(format_error("$;", {"x", "y"}), "codegen format: too many args: $;");
}

TEST(CodegenFormat, ArgumentKindsBecomeText) {
  const std::string str = "name";
  const CplxValue v{"v12"};
  EXPECT_EQ(format_template("$ $ $ $", str, "lit", std::string_view("view"), v),
            "name lit view v12");
  EXPECT_EQ(format_template("$ $ $ $ $", 7, -3, 42u, std::int64_t{-9000000000}, std::size_t{5}),
            "7 -3 42 -9000000000 5");
  EXPECT_EQ(format_template("$ $ $", 0.5, 2.0, 1e-12), "0.5 2 9.9999999999999998e-13");
  // The float is widened to double before printing, which exposes its rounding error: 0.1f gives
  // 0.10000000149011612, not 0.1.
  EXPECT_EQ(format_template("$", 0.1f), "0.10000000149011612");
  const Expr e = Expr::binary(Expr::kAdd, Expr::symbol("t"), Expr::constant(4));
  EXPECT_EQ(format_template("x[$]", e), "x[t + 4]");
}

TEST(FormatDouble, GivenExamples) {
  // The 17 significant digits lose their trailing zeros. Plain notation holds for decimal
  // exponents from -4 to 16, so 1e16 is written out and 1e17 is not, and 0.0001 stays plain while
  // 1e-5 switches. The sign of negative zero is kept.
  const std::pair<double, const char*> cases[] = {
      {0.5, "0.5"},
      {2.0, "2"},
      {1e-12, "9.9999999999999998e-13"},
      {-6.283185307179586 / 8, "-0.78539816339744828"},
      {8.685889638065037, "8.6858896380650368"},
      {4.342944819032518, "4.3429448190325184"},
      {0.0, "0"},
      {-0.0, "-0"},
      {1e16, "10000000000000000"},
      {1e17, "1e+17"},
      {1e-5, "1.0000000000000001e-05"},
      {1e-4, "0.0001"},
      {123456789012345678.0, "1.2345678901234568e+17"},
  };
  for (const auto& [x, text] : cases) EXPECT_EQ(format_double(x), text) << x;
}

std::string printf_17g(double x) {
  // The longest result has 24 characters: a sign, 17 digits, a point and an exponent such as
  // e-308.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", x);
  return buf;
}

// C's own "%.17g" over random bit patterns (every exponent, subnormals, infinities, NaNs),
// uniform values, integers and round decimal values.
TEST(FormatDouble, AgreesWithPrintfOnRandomDoubles) {
  std::mt19937_64 rng(12345);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  // ASSERT_EQ inside a lambda returns from the lambda alone, so the loops below carry on after a
  // mismatch.
  auto check = [](double x) { ASSERT_EQ(format_double(x), printf_17g(x)) << std::hexfloat << x; };
  for (int i = 0; i < 200000; ++i) {
    check(std::bit_cast<double>(rng()));
    check(unit(rng));
    // A shift by 0 to 63 bits spreads the integers over every magnitude. Negative values come from
    // a shift of 0 with the top bit set.
    check(static_cast<double>(static_cast<std::int64_t>(rng() >> (rng() % 64))));
    check(std::ldexp(unit(rng), static_cast<int>(rng() % 200) - 100));
  }
  // The range overshoots on both sides: 10^-330 underflows to zero and 10^310 overflows to
  // infinity.
  for (int e = -330; e <= 310; ++e) check(std::pow(10.0, e));
  const double specials[] = {std::numeric_limits<double>::max(), std::numeric_limits<double>::min(),
                             std::numeric_limits<double>::denorm_min(),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()};
  for (double x : specials) check(x);
}

TEST(FormatDouble, ReadsBackExactly) {
  std::mt19937_64 rng(99);
  for (int i = 0; i < 20000; ++i) {
    const double x = std::bit_cast<double>(rng());
    // NaN is not equal to itself, so the comparison below could not hold for it. Infinities are
    // left out as well.
    if (!std::isfinite(x)) continue;
    ASSERT_EQ(std::strtod(format_double(x).c_str(), nullptr), x);
  }
}

}  // namespace
}  // namespace wispen::codegen
