// Kernel body lines: indentation, loops and blocks, names, complex statements and twiddles.
#include "codegen/kernel_body.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "codegen/cuda_backend.h"

namespace wispen::codegen {
namespace {

// Builds kernel bodies statement by statement and compares the collected text with the exact
// source expected. Statement methods that produce a value also return its generated name, which
// later statements take as an operand, so the numbering and the order of calls are part of what is
// checked. The twiddle tests follow one call through its three sources: the shared table, a
// registered table whose size is a multiple of the period, and a sine and cosine computed in the
// kernel. Wrong template arguments, empty callbacks and bad periods must throw.
TEST(KernelBody, EveryLineHasTwoBlanks) {
  KernelBody b(Precision::kFloat, cuda_backend());
  b.emit("int x = 0;");
  b.append("#pragma unroll\n");
  b.line("$ = $ + $;", "x", "x", 1);
  b.raw("    raw $\n", 2.5);
  b.barrier();
  b.line("  indented more;");
  // emit and line add two blanks in front and a newline behind, on top of blanks already in the
  // text, which is why the last line has four. append and raw add neither, so their callers supply
  // the newline themselves.
  EXPECT_EQ(b.str(),
            "  int x = 0;\n"
            "#pragma unroll\n"
            "  x = x + 1;\n"
            "    raw 2.5\n"
            "  __syncthreads();\n"
            "    indented more;\n");
  EXPECT_EQ(b.precision(), Precision::kFloat);
  EXPECT_EQ(&b.dialect(), &cuda_backend());
}

TEST(KernelBody, FormatErrorsPropagateFromLineAndRaw) {
  KernelBody b(Precision::kFloat, cuda_backend());
  EXPECT_THROW(b.line("$ = $;", "x"), std::logic_error);
  EXPECT_THROW(b.raw("x;", "y"), std::logic_error);
  // A failed format must leave the body as it was, with no half-written line or stray indentation.
  EXPECT_EQ(b.str(), "");
}

TEST(KernelBody, LoopsAndBlocksNestWithoutExtraIndentation) {
  KernelBody b(Precision::kFloat, cuda_backend());
  // The callback receives the loop variable's name and writes the loop's contents into the same
  // body. The bounds and the step are pasted in as text, so "512/8" is left for the CUDA compiler
  // to work out.
  b.for_loop("i", "tid", "512/8", "TPF", [&](const std::string& var) {
    b.line("acc += x[$];", var);
    b.if_block("i == 0", [&] { b.emit("first = acc;"); });
  });
  EXPECT_EQ(b.str(),
            "  for (int i = tid; i < 512/8; i += TPF) {\n"
            "  acc += x[i];\n"
            "  if (i == 0) {\n"
            "  first = acc;\n"
            "  }\n"
            "  }\n");
}

TEST(KernelBody, EmptyCallbackThrowsAfterTheOpeningLine) {
  KernelBody b(Precision::kFloat, cuda_backend());
  // The opening line is written before the callback is called, so the throw leaves a block without
  // its closing brace. A body that threw here is not usable source any more.
  EXPECT_THROW(b.for_loop("j", "0", "n", "1", nullptr), std::bad_function_call);
  EXPECT_EQ(b.str(), "  for (int j = 0; j < n; j += 1) {\n");
  KernelBody c(Precision::kFloat, cuda_backend());
  EXPECT_THROW(c.if_block("ok", std::function<void()>()), std::bad_function_call);
  EXPECT_EQ(c.str(), "  if (ok) {\n");
}

TEST(KernelBody, OneCounterForEveryPrefix) {
  KernelBody b(Precision::kFloat, cuda_backend());
  EXPECT_EQ(b.cmk_var("1", "0").name, "v0");
  // No table is registered, so the twiddle is computed in the kernel and uses up three helper
  // names before its result. One counter across all prefixes means that a number never repeats
  // within a body.
  EXPECT_EQ(b.twiddle("j", 48, false, false).name, "v4");  // takes a1, c2, s3 first
  EXPECT_EQ(b.cmk_var("0", "1").name, "v5");
  EXPECT_EQ(b.fresh_name("r"), "r6");
  KernelBody fresh(Precision::kFloat, cuda_backend());
  EXPECT_EQ(fresh.fresh_name("v"), "v0");  // names restart in the next body
}

TEST(KernelBody, ComplexStatements) {
  KernelBody b(Precision::kFloat, cuda_backend());
  const CplxValue x = b.cmk_var("re", "im");
  const CplxValue y = b.load_cplx("buf", "SHP(t + 3)");
  b.cadd(x, y);
  b.csub(x, y);
  b.cmul(x, y);
  // The first argument names the function to call. The operands may be plain text as well as
  // values returned by earlier statements.
  b.cbinop("cfoo", "p", "q");
  EXPECT_EQ(b.str(),
            "  cplx v0 = cmk(re, im);\n"
            "  cplx v1 = buf[SHP(t + 3)];\n"
            "  cplx v2 = cadd(v0, v1);\n"
            "  cplx v3 = csub(v0, v1);\n"
            "  cplx v4 = cmul(v0, v1);\n"
            "  cplx v5 = cfoo(p, q);\n");
}

// Literal constants carry the body's scalar type: __half, float, double.
TEST(KernelBody, ConstantsCastToTheScalarTypeOfEachPrecision) {
  struct Case {
    Precision precision;
    const char* t;
  };
  for (const Case& c : {Case{Precision::kHalf, "__half"}, Case{Precision::kFloat, "float"},
                        Case{Precision::kDouble, "double"}}) {
    SCOPED_TRACE(c.t);
    const std::string t = c.t;
    KernelBody b(c.precision, cuda_backend());
    EXPECT_EQ(b.complex_const(0.5, -1.0).name, "v0");
    // cmul_const writes two lines, the constant as v1 and then the product as v2, and returns the
    // product's name.
    EXPECT_EQ(b.cmul_const("z", 0.0, 2.0).name, "v2");
    EXPECT_EQ(b.scale_real("z", 0.125).name, "v3");
    EXPECT_EQ(b.str(), "  cplx v0 = cmk((" + t + ")0.5, (" + t +
                           ")-1);\n"
                           "  cplx v1 = cmk((" +
                           t + ")0, (" + t +
                           ")2);\n"
                           "  cplx v2 = cmul(z, v1);\n"
                           "  cplx v3 = cmk(z.x*(" +
                           t + ")0.125, z.y*(" + t + ")0.125);\n");
  }
}

TEST(KernelBody, TwiddleConstantsAreComputedInDouble) {
  KernelBody b(Precision::kDouble, cuda_backend());
  // The value is cos and sin of -2*pi*k/n, and the last argument flips the sign of the angle. For
  // 1/8 the two parts differ in the last digits, so they are printed as computed and not evened
  // out. An index of 0 gives a sine of -0, and 3/12 gives a cosine of about 6e-17 rather than 0.
  b.twiddle_const(1, 8, false);
  b.twiddle_const(1, 8, true);
  b.twiddle_const(0, 5, false);
  b.twiddle_const(3, 12, false);
  EXPECT_EQ(b.str(),
            "  cplx v0 = cmk((double)0.70710678118654757, (double)-0.70710678118654746);\n"
            "  cplx v1 = cmk((double)0.70710678118654757, (double)0.70710678118654746);\n"
            "  cplx v2 = cmk((double)1, (double)-0);\n"
            "  cplx v3 = cmk((double)6.123233995736766e-17, (double)-1);\n");
  // The period is the divisor of the angle, so zero is refused, and negative periods with it.
  EXPECT_THROW(b.twiddle_const(1, 0, false), std::logic_error);
  EXPECT_THROW(b.twiddle_const(1, -4, false), std::logic_error);
}

TEST(KernelBody, SharedTableTwiddle) {
  KernelBody b(Precision::kFloat, cuda_backend());
  // The flags are the shared table first and the conjugate second. A conjugate from a table needs
  // a line of its own that negates y, so the name returned is v1 and not the loaded v0.
  EXPECT_EQ(b.twiddle("j", 8, true, true).name, "v1");
  EXPECT_EQ(b.twiddle("k + 1", 0, true, false).name, "v2");  // the period is not used here
  EXPECT_EQ(b.str(),
            "  cplx v0 = twsh[j];\n"
            "  cplx v1 = cmk(v0.x, -v0.y);\n"
            "  cplx v2 = twsh[k + 1];\n");
}

TEST(KernelBody, RegisteredTableTwiddle) {
  KernelBody b(Precision::kDouble, cuda_backend());
  b.tables.push_back({64, "tw"});
  b.tables.push_back({48, "tw48"});
  // The first registered table whose size is a multiple of the period wins. For 16 both fit, and
  // 64 / 16 gives a stride of 4 from "tw". For 48 just the second fits, with stride 1. With no
  // match, or a period that is not positive, the stride is 0 and the name is empty.
  EXPECT_EQ(b.table_stride(16), 4);
  EXPECT_EQ(b.table_name(16), "tw");
  EXPECT_EQ(b.table_stride(48), 1);
  EXPECT_EQ(b.table_name(48), "tw48");
  EXPECT_EQ(b.table_stride(5), 0);
  EXPECT_EQ(b.table_name(5), "");
  EXPECT_EQ(b.table_stride(0), 0);
  EXPECT_EQ(b.table_stride(-16), 0);
  EXPECT_EQ(b.twiddle("j", 16, false, false).name, "v0");
  // The index is put in parentheses before it is multiplied by the stride, so an index such as k +
  // 1 would be scaled as a whole.
  EXPECT_EQ(b.twiddle("p * q", 64, false, true).name, "v2");
  EXPECT_EQ(b.str(),
            "  cplx v0 = tw[(j) * 4];\n"
            "  cplx v1 = tw[(p * q) * 1];\n"
            "  cplx v2 = cmk(v1.x, -v1.y);\n");
}

TEST(KernelBody, ComputedTwiddleForEachPrecision) {
  struct Case {
    Precision precision;
    const char* f;
    const char* t;
    const char* sincos;
  };
  const Case cases[] = {{Precision::kHalf, "float", "__half", "__sincosf"},
                        {Precision::kFloat, "float", "float", "__sincosf"},
                        {Precision::kDouble, "double", "double", "sincos"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    // For half the angle and the sincos call stay in float, and just the two results are cast to
    // __half. That is why the working type and the scalar type are separate columns.
    const std::string f = c.f, t = c.t, sc = c.sincos;
    KernelBody b(c.precision, cuda_backend());
    b.tables.push_back({64, "tw"});  // 48 does not divide 64: the in-kernel path is taken
    EXPECT_EQ(b.twiddle("j", 48, false, false).name, "v3");
    // The conjugate is reached by flipping the angle's sign: 2*pi/7 is 0.8976 with a plus, where
    // the period 48 above gave -2*pi/48 = -0.1309.
    EXPECT_EQ(b.twiddle("j", 7, false, true).name, "v7");  // computed: no conjugate line
    KernelBody none(c.precision, cuda_backend());
    // 0 is a multiple of 4, so the entry matches, yet its stride is 0 / 4 = 0, the same answer as
    // for no table.
    none.tables.push_back({0, "empty"});  // qualifies with stride 0: computed as well
    none.twiddle("i", 4, false, false);
    EXPECT_EQ(b.str(), "  " + f + " a0 = (" + f + ")(-0.1308996938995747) * (" + f +
                           ")(j);\n"
                           "  " +
                           f + " c1, s2; " + sc +
                           "(a0, &s2, &c1);\n"
                           "  cplx v3 = cmk((" +
                           t + ")c1, (" + t +
                           ")s2);\n"
                           "  " +
                           f + " a4 = (" + f + ")(0.89759790102565518) * (" + f +
                           ")(j);\n"
                           "  " +
                           f + " c5, s6; " + sc +
                           "(a4, &s6, &c5);\n"
                           "  cplx v7 = cmk((" +
                           t + ")c5, (" + t + ")s6);\n");
    EXPECT_EQ(none.str(), "  " + f + " a0 = (" + f + ")(-1.5707963267948966) * (" + f +
                              ")(i);\n"
                              "  " +
                              f + " c1, s2; " + sc +
                              "(a0, &s2, &c1);\n"
                              "  cplx v3 = cmk((" +
                              t + ")c1, (" + t + ")s2);\n");
  }
}

TEST(KernelBody, NonPositivePeriodDoesNotFault) {
  KernelBody b(Precision::kFloat, cuda_backend());
  b.tables.push_back({64, "tw"});
  EXPECT_THROW(b.twiddle("j", 0, false, false), std::logic_error);
  // 64 divides evenly by -8, so a test for divisibility alone would pick the table with a negative
  // stride. The throw shows that the sign of the period counts too.
  EXPECT_THROW(b.twiddle("j", -8, false, true), std::logic_error);
  // The smallest int divided by -1 overflows, which is undefined in C++ and traps on x86. The
  // period therefore has to be checked for being positive before a table size is divided by it.
  b.tables.push_back({std::numeric_limits<int>::min(), "odd"});
  EXPECT_EQ(b.table_stride(-1), 0);
}

}  // namespace
}  // namespace wispen::codegen
