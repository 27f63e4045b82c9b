// The register FFT building blocks as text: the three twiddle paths of the rotation, the index
// forms of the next stage's groups (digit reversal, split, in place) and the exchange's writes,
// reads and barriers. That the blocks compose into a DFT is shown by the register kernels run on
// the executor (register_kernel_run_test.cc).
#include "codegen/kernels/register_blocks.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "codegen/cuda_backend.h"
#include "codegen/format.h"

namespace wispen::codegen {
namespace {

// Gives a single group of r registers named x0, x1 and so on, standing for the values a thread
// holds after a butterfly.
std::vector<RegisterGroup> one_group(int r) {
  RegisterGroup g;
  for (int i = 0; i < r; ++i) g.push_back(CplxValue{format_template("x$", i)});
  return {g};
}

// Uses up count generated names so that the text under test starts at a chosen number; after five,
// the next name ends in 5.
void skip_names(KernelBody& b, int count) {
  for (int i = 0; i < count; ++i) b.fresh_name("n");
}

TEST(RegisterRotation, TableReadsOneTwiddlePerRegister) {
  KernelBody b(Precision::kDouble, cuda_backend());
  // The table has 64 entries and the stage needs 16th roots, so indices are scaled by 64 / 16 = 4.
  // Register l reads entry j3 * l * 4.
  b.tables.push_back({64, "tw"});
  std::vector<RegisterGroup> groups = one_group(4);
  emit_register_rotation(b, groups, {"j3"}, 16, 4, 1, true);  // a table wins over half_twiddles
  EXPECT_EQ(b.str(),
            "  cplx v0 = tw[(j3 * 1) * 4];\n"
            "  cplx v1 = cmul(x1, v0);\n"
            "  cplx v2 = tw[(j3 * 2) * 4];\n"
            "  cplx v3 = cmul(x2, v2);\n"
            "  cplx v4 = tw[(j3 * 3) * 4];\n"
            "  cplx v5 = cmul(x3, v4);\n");
  // Register 0 keeps its name because its twiddle is 1; the others are replaced in the caller's
  // groups by the names of their products.
  EXPECT_EQ(groups[0][0].name, "x0");
  EXPECT_EQ(groups[0][1].name, "v1");
  EXPECT_EQ(groups[0][3].name, "v5");
}

TEST(RegisterRotation, FloatRecurrenceForHalfBodies) {
  KernelBody b(Precision::kHalf, cuda_backend());
  skip_names(b, 5);
  std::vector<RegisterGroup> groups = one_group(2);
  // The angle is -2 pi / 8 times j3. Sine, cosine and the running twiddle stay in float and are
  // narrowed to half only for the multiplication, so the recurrence does not gather half rounding
  // errors.
  emit_register_rotation(b, groups, {"j3"}, 8, 2, 1, true);
  EXPECT_EQ(b.str(),
            "  float ag5 = (float)(j3) * -0.78539816339744828;\n"
            "  float br6, bi7; __sincosf(ag5, &bi7, &br6);\n"
            "  float wr8 = br6, wi9 = bi7;\n"
            "  cplx v10 = cmk((__half)wr8, (__half)wi9);\n"
            "  cplx v11 = cmul(x1, v10);\n");
  // With more registers the running twiddle is updated between them, never after the last.
  KernelBody c(Precision::kHalf, cuda_backend());
  groups = one_group(3);
  emit_register_rotation(c, groups, {"j0"}, 8, 3, 1, true);
  // A complex product of the running twiddle and the base one. The new real part waits in t
  // because the imaginary part still needs the old wr3.
  const std::string update =
      "{ float t = wr3 * br1 - wi4 * bi2; wi4 = wr3 * bi2 + wi4 * br1;"
      " wr3 = t; }";
  EXPECT_NE(c.str().find(update), std::string::npos) << c.str();
  // Equal first and last positions mean the update occurs once, which is right for three
  // registers: x1 takes the base twiddle and x2 its square.
  EXPECT_EQ(c.str().find(update), c.str().rfind(update));
  EXPECT_EQ(c.str().substr(c.str().size() - 24), "cplx v8 = cmul(x2, v7);\n");
}

TEST(RegisterRotation, ComplexRecurrenceWithoutTable) {
  KernelBody b(Precision::kFloat, cuda_backend());
  std::vector<RegisterGroup> groups = one_group(4);
  // Without a table one sincos of -2 pi / 16 times j3 gives the base twiddle v3, and products give
  // its square v5 and cube v7. No further power is formed after the last register.
  emit_register_rotation(b, groups, {"j3"}, 16, 4, 1, false);
  EXPECT_EQ(b.str(),
            "  float a0 = (float)(-0.39269908169872414) * (float)(j3);\n"
            "  float c1, s2; __sincosf(a0, &s2, &c1);\n"
            "  cplx v3 = cmk((float)c1, (float)s2);\n"
            "  cplx v4 = cmul(x1, v3);\n"
            "  cplx v5 = cmul(v3, v3);\n"
            "  cplx v6 = cmul(x2, v5);\n"
            "  cplx v7 = cmul(v5, v3);\n"
            "  cplx v8 = cmul(x3, v7);\n");
  // One sincos per group, even for a radix below 2; no groups write nothing.
  KernelBody c(Precision::kFloat, cuda_backend());
  std::vector<RegisterGroup> two = {{CplxValue{"a"}}, {CplxValue{"b"}}};
  // With radix 1 there is nothing to multiply, yet the second group's offset j1 still appears in
  // an angle.
  emit_register_rotation(c, two, {"j0", "j1"}, 16, 1, 2, false);
  EXPECT_EQ(c.str().find("cmul"), std::string::npos);
  EXPECT_NE(c.str().find("(float)(j1)"), std::string::npos);
  KernelBody d(Precision::kFloat, cuda_backend());
  emit_register_rotation(d, two, {}, 16, 2, 0, false);
  EXPECT_EQ(d.str(), "");
}

TEST(RegisterIndex, DigitReversalAtTheLastSplitExchange) {
  KernelBody b(Precision::kFloat, cuda_backend());
  skip_names(b, 7);
  std::vector<std::string> bases, offsets;
  std::vector<RegisterGroup> next;
  // Thread digits are peeled off from the highest and put back with the weights reversed. For tid
  // = 6 the digits are 1 and 2, so q7 = 1 * 1 + 2 * 4 = 9.
  emit_digit_reversal_index(b, true, true, 16, 16, 1, 4, 1, 3, {4, 4, 4}, {1, 4, 16}, bases,
                            offsets, next);
  EXPECT_EQ(b.str(),
            "  int q7 = 0; { int rem = tid + 0;\n"
            "    { int d = rem / 4; rem = rem % 4; q7 += d * 1; }\n"
            "    { int d = rem / 1; rem = rem % 1; q7 += d * 4; }\n"
            "  }\n"
            "  cplx u9;\n"
            "  cplx u10;\n"
            "  cplx u11;\n"
            "  cplx u12;\n");
  EXPECT_EQ(bases, std::vector<std::string>{"q7"});
  // The whole thread number goes into the base index, so there is no offset left to twiddle with
  // and it is the literal 0.
  EXPECT_EQ(offsets, std::vector<std::string>{"0"});
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].size(), 4u);
  EXPECT_EQ(next[0][3].name, "u12");
}

TEST(RegisterIndex, SplitAndInPlaceForms) {
  struct Case {
    bool split;
    int threads, span, rest, groups;
    std::string first_line;
  };
  // The split form takes the base from the remainder and the offset from the quotient, and the
  // in-place form does the reverse: with span 4, tid = 13 gives q0 = 3 and j1 = 1. When 8 threads
  // serve 16 positions, each thread takes a second group at tid + 8.
  const Case cases[] = {
      {true, 16, 16, 4, 1, "  int q0 = (tid + 0) % 16; int j1 = (tid + 0) / 16;\n"},
      {false, 16, 4, 4, 1, "  int q0 = tid / 4; int j1 = tid % 4;\n"},
      {false, 8, 4, 4, 2, "  int q0 = (tid + 0) / 4; int j1 = (tid + 0) % 4;\n"},
  };
  for (const Case& c : cases) {
    KernelBody b(Precision::kFloat, cuda_backend());
    std::vector<std::string> bases, offsets;
    std::vector<RegisterGroup> next;
    emit_digit_reversal_index(b, c.split, false, c.threads, c.span, c.rest, 2, c.groups, 3,
                              {4, 4, 4}, {1, 4, 16}, bases, offsets, next);
    EXPECT_EQ(b.str().substr(0, c.first_line.size()), c.first_line) << b.str();
    EXPECT_EQ(offsets[0], "j1");
    ASSERT_EQ(next.size(), static_cast<std::size_t>(c.groups));
    // The second group's names start at 4 because the first used q0, j1 and two registers, the
    // radix passed here being 2.
    if (c.groups == 2) {
      EXPECT_NE(b.str().find("int q4 = (tid + 8) / 4; int j5 = (tid + 8) % 4;"), std::string::npos)
          << b.str();
    }
  }
}

TEST(RegisterExchange, WritesReadsAndBarriers) {
  KernelBody b(Precision::kFloat, cuda_backend());
  const std::vector<RegisterGroup> groups = one_group(4);
  const std::vector<RegisterGroup> next = {
      {CplxValue{"u0"}, CplxValue{"u1"}, CplxValue{"u2"}, CplxValue{"u3"}}};
  // Radices (4, 4), T = 4, ept 4: the exchange after the first stage (w = 1, rest = 1).
  emit_register_exchange(b, groups, next, {"q5"}, {"0"}, 4, 1, 1, 1, 4, 1, 4, 4, true);
  const std::string s = b.str();
  EXPECT_EQ(s.substr(0, s.find("  v[wb + 0] = x0.x;")),
            "  int e0 = q5 / 4 + 1 * 0;\n"
            "  int k1 = (q5 % 4) * 1;\n");
  // Real and imaginary parts go through the same slots one after the other, so the shared area
  // holds one float per value instead of two.
  for (int i = 0; i < 4; ++i) {
    EXPECT_NE(s.find(format_template("v[wb + $] = x$.x;", i, i)), std::string::npos);
    EXPECT_NE(s.find(format_template("v[wb + $] = x$.y;", i, i)), std::string::npos);
  }
  EXPECT_NE(s.find("  u2.x = v[((e0 + 2) % 4) * 5 + (e0 + 2) / 4 + k1];\n"), std::string::npos)
      << s;
  auto count = [&](const std::string& text) {
    int n = 0;
    for (std::size_t p = s.find(text); p != std::string::npos; p = s.find(text, p + 1)) ++n;
    return n;
  };
  // The barriers stand after the real writes, after the real reads and after the imaginary writes.
  // Without the middle one a thread could overwrite real parts that another has not read yet.
  EXPECT_EQ(count("__syncthreads();"), 3);
  // Four registers are read in two parts each. The leading equals sign keeps the writes, where v
  // is on the left, out of the count.
  EXPECT_EQ(count(" = v["), 8);
  // The last line is a read of the imaginary parts: no barrier follows the last exchange.
  EXPECT_EQ(s.substr(s.rfind("\n", s.size() - 2) + 1),
            "  u3.y = v[((e0 + 3) % 4) * 5 + (e0 + 3) / 4 + k1];\n");
  KernelBody c(Precision::kFloat, cuda_backend());
  // When another exchange follows, a closing barrier keeps its writes from overtaking the reads of
  // this one.
  emit_register_exchange(c, groups, next, {"q5"}, {"j6"}, 4, 1, 1, 1, 4, 1, 4, 4, false);
  EXPECT_EQ(c.str().substr(c.str().size() - 19), "  __syncthreads();\n");
}

TEST(RegisterBlocks, MismatchedShapesAreRefused) {
  KernelBody b(Precision::kFloat, cuda_backend());
  std::vector<RegisterGroup> groups = one_group(2);
  std::vector<std::string> bases, offsets;
  std::vector<RegisterGroup> next;
  // The group holds two registers where radix 4 needs four.
  EXPECT_THROW(emit_register_rotation(b, groups, {"j0"}, 16, 4, 1, false), std::logic_error);
  // Two groups are asked for, but one group and one offset are given.
  EXPECT_THROW(emit_register_rotation(b, groups, {"j0"}, 16, 2, 2, false), std::logic_error);
  // The target groups, bases and offsets are all still empty.
  EXPECT_THROW(
      emit_register_exchange(b, groups, next, bases, offsets, 2, 1, 1, 1, 2, 1, 2, 2, false),
      std::logic_error);
  // The radix list has a single stage, which leaves no earlier digits to reverse.
  EXPECT_THROW(
      emit_digit_reversal_index(b, true, true, 4, 4, 1, 2, 1, 3, {4}, {1}, bases, offsets, next),
      std::logic_error);
}

}  // namespace
}  // namespace wispen::codegen
