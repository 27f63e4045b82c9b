// Output kinds in kernels: element sizes, the store statements and the gradient factors.
#include "codegen/output_kind.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "codegen/cuda_backend.h"
#include "codegen/kernel_body.h"

namespace wispen::codegen {
namespace {

constexpr Precision kHalf = Precision::kHalf;
constexpr Precision kFloat = Precision::kFloat;
constexpr Precision kDouble = Precision::kDouble;

// Element sizes of the three precisions; a code that names none is refused on the way in.
TEST(OutputKind, ComplexElementBytes) {
  // Each size covers the real and the imaginary part together: two 2-byte halves give 4, two
  // floats 8 and two doubles 16.
  EXPECT_EQ(complex_element_bytes(kHalf), 4);
  EXPECT_EQ(complex_element_bytes(kFloat), 8);
  EXPECT_EQ(complex_element_bytes(kDouble), 16);
  for (int code : {3, -1}) {
    EXPECT_THROW(complex_element_bytes(precision_from_code(code)), std::invalid_argument) << code;
  }
}

// The GPU modules' reading of output names: exact names select a kind, any other text
// (another case, a prefix, an embedded NUL, nothing) is complex, and nothing throws.
TEST(OutputKind, GpuNameReadingNeverFails) {
  // The entry with the embedded NUL passes its length of 4 explicitly. Built from the bare
  // literal, the view would stop at the NUL, hold just "db" and select kDb.
  const std::pair<std::string_view, OutputKind> cases[] = {
      {"complex", OutputKind::kComplex}, {"magnitude", OutputKind::kMagnitude},
      {"power", OutputKind::kPower},     {"db", OutputKind::kDb},
      {"dB", OutputKind::kComplex},      {"DB", OutputKind::kComplex},
      {"", OutputKind::kComplex},        {"powe", OutputKind::kComplex},
      {"power ", OutputKind::kComplex},  {std::string_view("db\0x", 4), OutputKind::kComplex},
  };
  for (const auto& [text, kind] : cases) {
    EXPECT_EQ(parse_output_kind(text), kind) << std::string(text);
  }
}

TEST(OutputKind, GivenStoreExamples) {
  const Backend& d = cuda_backend();
  // The real kinds open a brace block, so re and im stay local to the store and each operand text
  // is evaluated once although the formula uses it twice. The compute type declares re and im; the
  // cast around the result follows the storage precision.
  EXPECT_EQ(output_kind_store(d, OutputKind::kMagnitude, kFloat, "float", "y[k]", "a.x", "a.y"),
            "{ float re=a.x, im=a.y; y[k] = (float)(sqrtf((float)(re*re + im*im))); }");
  EXPECT_EQ(output_kind_store(d, OutputKind::kPower, kDouble, "double", "y[k]", "a.x", "a.y"),
            "{ double re=a.x, im=a.y; y[k] = (double)((re*re + im*im)); }");
  // A complex store needs neither block nor temporaries, since both parts go straight into the
  // constructor of the storage type.
  EXPECT_EQ(output_kind_store(d, OutputKind::kComplex, kHalf, "float", "o[i]", "r", "m"),
            "o[i] = __floats2half2_rn((float)(r),(float)(m));");
}

// Every kind x storage precision x compute type, assembled from the rule itself; a kind code
// outside 0 to 3 is refused on the way in instead of being stored as dB.
TEST(OutputKind, StoreForEveryKindPrecisionAndComputeType) {
  const Backend& d = cuda_backend();
  // These three tables are indexed by precision code, in the order half, float, double, so their
  // entries must stay in step with precision_from_code. Opening and closing text belong together:
  // half opens two parentheses, the other two open one.
  const char* conv_open[] = {"__float2half_rn((float)(", "(float)(", "(double)("};
  const char* conv_close[] = {"))", ")", ")"};
  const char* complex_ctor[] = {"__floats2half2_rn((float)(re0),(float)(im0))",
                                "make_float2((float)(re0),(float)(im0))",
                                "make_double2((double)(re0),(double)(im0))"};
  for (int code : {4, -1}) EXPECT_THROW(output_kind_from_code(code), std::invalid_argument);
  for (int kind = 0; kind < 4; ++kind) {
    for (int prec = 0; prec < 3; ++prec) {
      // The loop variable is a std::string so that the comparison with "double" below compares
      // text and the concatenation works; with the listed char pointers both would act on
      // addresses.
      for (const std::string compute : {"float", "double"}) {
        SCOPED_TRACE(std::to_string(kind) + "/" + std::to_string(prec) + "/" + compute);
        const std::string got =
            output_kind_store(d, output_kind_from_code(kind), precision_from_code(prec), compute,
                              "o[i]", "re0", "im0");
        // The compute type has no influence on a complex store, so both passes of the inner loop
        // expect the same text.
        if (kind == 0) {
          EXPECT_EQ(got, std::string("o[i] = ") + complex_ctor[prec] + ";");
          continue;
        }
        const bool dbl = compute == "double";
        std::string v;
        // The compute type alone picks the math function, and storage only wraps the result. Kind
        // 1, precision 0 and compute float give "{ float re=re0, im=im0; o[i] =
        // __float2half_rn((float)(sqrtf((float)(re*re + im*im)))); }". In the dB formula EPS is
        // added inside the logarithm, because log10 of a zero power would be minus infinity.
        if (kind == 1)
          v = dbl ? "sqrt(re*re + im*im)" : "sqrtf((float)(re*re + im*im))";
        else if (kind == 2)
          v = "(re*re + im*im)";
        else
          v = dbl ? "((double)10*log10(re*re + im*im + (double)EPS))"
                  : "((float)10*log10f((float)(re*re + im*im) + (float)EPS))";
        EXPECT_EQ(got, "{ " + compute + " re=re0, im=im0; o[i] = " + conv_open[prec] + v +
                           conv_close[prec] + "; }");
      }
    }
  }
}

std::string grad_lines(Precision precision, OutputKind kind) {
  KernelBody b(precision, cuda_backend());
  // The last argument is pasted into the kernel as text, which is why the double-precision dB line
  // further down still reads (float)EPS.
  b.output_kind_grad(kind, "Xk", "gv", "(float)EPS");
  return b.str();
}

TEST(OutputKind, GradientFactorLines) {
  const std::string pw1 = "  float pw = Xk.x*Xk.x + Xk.y*Xk.y;\n";
  const std::string pw2 = "  double pw = Xk.x*Xk.x + Xk.y*Xk.y;\n";
  // The squared magnitude pw is written first for every kind, even for power, whose factor doesn't
  // use it.
  EXPECT_EQ(grad_lines(kFloat, OutputKind::kPower), pw1 + "  float c = (float)2 * gv;\n");
  // The threshold keeps a zero input from dividing by zero: at or below 1e-12 the factor becomes 0
  // instead of gv/mag.
  EXPECT_EQ(grad_lines(kFloat, OutputKind::kMagnitude),
            pw1 +
                "  float mag = sqrtf((float)pw);\n"
                "  float c = (mag > (float)1e-12) ? gv/mag : (float)0;\n");
  EXPECT_EQ(grad_lines(kDouble, OutputKind::kMagnitude),
            pw2 +
                "  double mag = sqrt(pw);\n"
                "  double c = (mag > (double)1e-12) ? gv/mag : (double)0;\n");
  // The constant equals 20/ln 10: differentiating 10*log10(pw + EPS) gives 10/ln 10 over pw + EPS,
  // and the squares in pw contribute the 2.
  const std::string db1 = pw1 + "  float c = (float)8.6858896380650368 * gv / (pw + (float)EPS);\n";
  EXPECT_EQ(grad_lines(kFloat, OutputKind::kDb), db1);
  EXPECT_EQ(grad_lines(kFloat, OutputKind::kComplex), db1);  // every kind but magnitude and power
  EXPECT_EQ(grad_lines(kDouble, OutputKind::kDb),
            pw2 + "  double c = (double)8.6858896380650368 * gv / (pw + (float)EPS);\n");
}

TEST(OutputKind, MagnitudeAndPowerFactorWithoutPw) {
  KernelBody f(Precision::kFloat, cuda_backend());
  f.mag_power_grad(OutputKind::kMagnitude, "z", "g");
  EXPECT_EQ(f.str(),
            "  float mag = sqrtf((float)(z.x*z.x + z.y*z.y));\n"
            "  float c = (mag > (float)1e-12) ? g/mag : (float)0;\n");
  KernelBody d(Precision::kDouble, cuda_backend());
  // All three calls append to one body, so the result holds c three times; the text is compared,
  // not compiled.
  d.mag_power_grad(OutputKind::kMagnitude, "z", "g");
  d.mag_power_grad(OutputKind::kPower, "z", "g");
  // Here dB yields the same line as power, without the division by pw + EPS that output_kind_grad
  // writes for it.
  d.mag_power_grad(OutputKind::kDb, "z", "g");
  EXPECT_EQ(d.str(),
            "  double mag = sqrt(z.x*z.x + z.y*z.y);\n"
            "  double c = (mag > (double)1e-12) ? g/mag : (double)0;\n"
            "  double c = (double)2 * g;\n"
            "  double c = (double)2 * g;\n");
}

}  // namespace
}  // namespace wispen::codegen
