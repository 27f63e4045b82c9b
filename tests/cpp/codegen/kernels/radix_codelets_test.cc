// The codelets: the forms the radix picks (texts), the refused arguments, and, run on the CPU
// executor in one thread per row, the DFT against the CPU engine: forward is the DFT, inverse
// is r times the inverse DFT for primes and the inverse DFT for composites.
#include "codegen/kernels/radix_codelets.h"

#include <gtest/gtest.h>

#include <complex>
#include <stdexcept>
#include <string>
#include <vector>

#include "codegen/cuda_backend.h"
#include "codegen/format.h"
#include "codegen/kernel_def.h"
#include "codegen/kernels/kernel_harness.h"
#include "codegen/kernels/rader_tables.h"
#include "codegen/kernels/text_search.h"
#include "codegen/prelude.h"
#include "engine/fft/batch.h"

namespace wispen::codegen {
namespace {

using test::count_of;
using test::DeviceBytes;

std::vector<CplxValue> inputs(int r) {
  std::vector<CplxValue> x;
  for (int k = 0; k < r; ++k) x.push_back({format_template("x$", k)});
  return x;
}

std::string codelet_text(int r, bool inverse, Precision prec) {
  KernelBody body(prec, cuda_backend());
  emit_radix_codelet(body, inputs(r), r, inverse);
  return body.str();
}

TEST(RadixCodelets, FormsByRadixDirectionAndPrecision) {
  // Closed radix 3 in double: the constant sqrt(3)/2, no complex constant.
  const std::string r3d = codelet_text(3, false, Precision::kDouble);
  EXPECT_NE(r3d.find(format_double(0.8660254037844386)), std::string::npos) << r3d;
  EXPECT_EQ(count_of(r3d, "cmk((double)"), 0) << r3d;
  // Radix 3 in float: a direct DFT with complex constants.
  const std::string r3f = codelet_text(3, false, Precision::kFloat);
  EXPECT_GT(count_of(r3f, "cmk((float)"), 0) << r3f;
  // Radix 5 closed form: sin 72, sin 36 and sqrt(5)/4.
  const std::string r5d = codelet_text(5, false, Precision::kDouble);
  for (double c : {0.9510565162951535, 0.5877852522924732, 0.5590169943749475}) {
    EXPECT_NE(r5d.find(format_double(c)), std::string::npos) << c;
  }
  // Radix 4: two radix-2 steps, the -pi/2 constant on x1-x3 only; inverse scales by 0.25.
  const std::string r4 = codelet_text(4, false, Precision::kDouble);
  EXPECT_EQ(count_of(r4, "cmul("), 1) << r4;
  EXPECT_EQ(count_of(r4, format_double(0.25)), 0);
  EXPECT_EQ(count_of(codelet_text(4, true, Precision::kDouble), format_double(0.25)), 8);
  // Radix 17 forward: Rader with 16 kernel constants between two composite 16-point codelets;
  // inverse: the symmetric prime codelet (no Rader constants, 8 cos and 8 sin per output pair).
  KernelBody k17(Precision::kDouble, cuda_backend());
  const std::vector<CplxValue> y17 = emit_radix_codelet(k17, inputs(17), 17, false);
  EXPECT_EQ(y17.size(), 17u);
  const wispen::RaderSpectrum spectrum = rader_tables(17, 3);
  for (int m = 0; m < 16; ++m) {
    EXPECT_NE(k17.str().find(format_double(spectrum.re[static_cast<std::size_t>(m)])),
              std::string::npos)
        << m;
  }
  const std::string inv17 = codelet_text(17, true, Precision::kDouble);
  EXPECT_EQ(inv17.find(format_double(spectrum.re[1])), std::string::npos);
  // r = 1 returns its input; the inverse multiplies it by 1.
  KernelBody k1(Precision::kFloat, cuda_backend());
  EXPECT_EQ(emit_radix_codelet(k1, inputs(1), 1, false)[0].name, "x0");
  EXPECT_TRUE(k1.str().empty());
  EXPECT_NE(emit_radix_codelet(k1, inputs(1), 1, true)[0].name, "x0");
  EXPECT_NE(k1.str().find("(float)1"), std::string::npos) << k1.str();
}

TEST(RadixCodelets, RefusedArguments) {
  KernelBody body(Precision::kDouble, cuda_backend());
  EXPECT_THROW(emit_radix_codelet(body, inputs(3), 4, false), std::logic_error);
  EXPECT_THROW(emit_radix_codelet(body, {}, 0, false), std::logic_error);
  EXPECT_THROW(emit_prime_codelet(body, inputs(9), 9, false), std::logic_error);
  EXPECT_THROW(emit_prime_codelet(body, inputs(2), 2, false), std::logic_error);
  EXPECT_THROW(emit_rader_register(body, inputs(13), 13), std::logic_error);
  EXPECT_THROW(emit_rader_register(body, inputs(21), 21), std::logic_error);
  EXPECT_THROW(emit_composite_codelet(body, inputs(4), 6, true), std::logic_error);
}

// Radices of the runs, every form in both precisions: the butterfly, the closed (double) and
// direct (float) radix 3 and 5, symmetric primes, composites (threes before twos, 25), and Rader
// primes whose P-1 has the factors 2, 3, 5 and 11.
const std::vector<int> kDoubleRadices = {1, 2, 3, 4, 5, 7, 9, 12, 16, 17, 25, 31};
const std::vector<int> kFloatRadices = {2, 3, 5, 6, 8, 11, 13, 19, 23};

// The case of a radix and direction in the test kernel.
int case_of(std::size_t index, bool inverse) {
  return static_cast<int>(index) * 2 + (inverse ? 1 : 0);
}

// One kernel holding every radix and direction as a case of `which` (one compile per program):
// thread `row` loads r values, runs the codelet, stores the r results.
GeneratedKernel codelet_program(Precision prec, const std::vector<int>& radices) {
  const Backend& d = cuda_backend();
  KernelDef def("wispen_codelets", d);
  def.max_threads = 64;
  def.add_input("cplx", "x");
  def.add_output("cplx", "out");
  def.add_scalar("int", "nrows");
  def.add_scalar("int", "which");
  KernelBody b(prec, d);
  b.line("int row = $ * 64 + $;", d.block_index_x(), d.thread_index());
  b.emit("if (row >= nrows) return;");
  b.emit("switch (which) {");
  for (std::size_t i = 0; i < radices.size(); ++i) {
    const int r = radices[i];
    for (const bool inverse : {false, true}) {
      b.line("case $: {", case_of(i, inverse));
      std::vector<CplxValue> x;
      for (int j = 0; j < r; ++j) {
        x.push_back(b.load_cplx("x", format_template("(I64)row * $ + $", r, j)));
      }
      const std::vector<CplxValue> y = emit_radix_codelet(b, x, r, inverse);
      for (int j = 0; j < r; ++j) {
        b.line("out[(I64)row * $ + $] = $;", r, j, y[static_cast<std::size_t>(j)]);
      }
      b.emit("break; }");
    }
  }
  b.emit("default: break; }");
  GeneratedKernel k;
  k.source =
      precision_include(d, prec, prec) + complex_prelude(d, prec) + def.head() + b.str() + "}\n";
  k.launch.entry = def.name();
  k.launch.block = 64;
  k.launch.rows_per_block = 64;
  k.launch.params = {"x", "out", "nrows", "which"};
  return k;
}

template <class Real>
void check_codelets(Precision prec, double tol, int device, const std::vector<int>& radices) {
  const GeneratedKernel k = codelet_program(prec, radices);
  ASSERT_EQ(test::compile_problems(k.source), "");
  test::select_device(device);
  const std::int64_t nrows = 65;  // one full block and one more row
  for (std::size_t i = 0; i < radices.size(); ++i) {
    const int r = radices[i];
    for (const bool inverse : {false, true}) {
      SCOPED_TRACE("r=" + std::to_string(r) + (inverse ? " inverse" : " forward"));
      const std::size_t count = static_cast<std::size_t>(nrows) * static_cast<std::size_t>(r);
      const auto x64 = test::random_complex(count, static_cast<std::uint32_t>(r * 2 + inverse));
      std::vector<std::complex<Real>> x(x64.begin(), x64.end());
      std::vector<std::complex<Real>> ref(count);
      fft_batch<Real>(x.data(), ref.data(), nrows, r, inverse);
      const bool composite = r == 1 || (r >= 4 && !is_prime_radix(r));
      if (inverse && !composite) {
        for (auto& v : ref) v *= static_cast<Real>(r);
      }
      const std::size_t bytes = (count + static_cast<std::size_t>(r)) * sizeof(x[0]);
      std::vector<unsigned char> fill(bytes, test::kSentinelByte);
      DeviceBytes dx(x), dout(fill);
      int rows = static_cast<int>(nrows);
      int which = case_of(i, inverse);
      test::run_kernel(device, k, nrows, {dx.arg(), dout.arg(), &rows, &which});
      const auto out = dout.read<std::complex<Real>>(count);
      EXPECT_LE(test::max_abs_diff(out, ref, count), tol * test::max_abs(ref, count));
      EXPECT_TRUE(
          test::sentinel_kept(dout.read<unsigned char>(bytes), count * sizeof(x[0]), bytes));
    }
  }
}

TEST(RadixCodelets, DftOnTheExecutorDouble) {
  if (!test::nvrtc_present()) GTEST_SKIP() << "no NVRTC";
  if (test::kSanitizerBuild) GTEST_SKIP() << "executions run in the plain build";
  check_codelets<double>(Precision::kDouble, 1e-11, test::kDevice86, kDoubleRadices);
}

TEST(RadixCodelets, DftOnTheExecutorFloat) {
  if (!test::nvrtc_present()) GTEST_SKIP() << "no NVRTC";
  if (test::kSanitizerBuild) GTEST_SKIP() << "executions run in the plain build";
  check_codelets<float>(Precision::kFloat, 2e-5, test::kDevice75, kFloatRadices);
}

}  // namespace
}  // namespace wispen::codegen
