// The tiny real FFT kernels: the closed forms they write, their contract, and, on the CPU
// executor over two blocks of rows, forward and inverse for n = 1, 2, 3 in double, float and
// half storage against the CPU engine; the inverse is bit-identical whatever the imaginary parts
// of bin 0 and (n = 2) bin 1 hold.
#include "codegen/kernels/rfft_tiny_kernel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "codegen/cuda_backend.h"
#include "codegen/format.h"
#include "codegen/kernels/kernel_case_tables.h"
#include "codegen/kernels/kernel_harness.h"
#include "codegen/kernels/text_search.h"
#include "engine/rfft/batch.h"

namespace wispen::codegen {
namespace {

using test::DeviceBytes;
using test::has;

// Pins the generated tiny FFT kernels first as text and launch data, then by running them. The
// text test needs no compiler. The executor test walks a shared case table: it generates a kernel,
// requires an empty problem report from the compiler, runs it on packed input and compares the
// unpacked output with the CPU engine's result. Output buffers carry one extra row of sentinel
// bytes, so a write past the last row shows up as well as a wrong value.
TEST(RfftTinyKernel, TextsAndContract) {
  const GeneratedKernel f3 =
      gen_rfft_tiny_kernel(3, false, Precision::kDouble, Precision::kDouble, cuda_backend());
  EXPECT_TRUE(has(f3.source,
                  "double a = (double)x[(I64)r * 3], c = (double)x[(I64)r * 3 + 1], "
                  "d = (double)x[(I64)r * 3 + 2];"));
  // The constant goes through format_double instead of being typed out, so the expected digits
  // follow the formatter.
  EXPECT_TRUE(has(f3.source, "-(double)" + format_double(std::sqrt(3.0) / 2) + " * (c - d)"));
  EXPECT_TRUE(has(f3.source, "out[(I64)r * 2 + 1] = "));
  // The grid is rounded up to whole blocks, so trailing threads of the last block have no row and
  // must leave before indexing x or out.
  EXPECT_TRUE(has(f3.source, "if (r >= nrows) return;"));
  EXPECT_EQ(f3.launch.params, (std::vector<std::string>{"x", "out", "nrows"}));
  const GeneratedKernel i2 =
      gen_rfft_tiny_kernel(2, true, Precision::kFloat, Precision::kHalf, cuda_backend());
  EXPECT_TRUE(has(i2.source, "typedef __half2 iot;"));
  // With half storage the arithmetic stays in float, and the only narrowing is the cast at the
  // store.
  EXPECT_TRUE(has(i2.source, "out[(I64)r * 2 + 1] = (__half)((float)0.5 * (a - c));"));
  EXPECT_FALSE(has(i2.source, "t0.y") || has(i2.source, "t1.y"));  // no imaginary part is read
  EXPECT_EQ(i2.launch.params, (std::vector<std::string>{"X", "out", "nrows"}));
  EXPECT_EQ(i2.launch.entry, "wispen_rfft_tiny");
  EXPECT_EQ(i2.launch.block, 256u);
  EXPECT_EQ(i2.launch.shared_bytes, 0u);
  // Blocks are rows / 256 rounded up: 257 rows need a second block, while 256 fill one exactly.
  EXPECT_EQ(i2.launch.grid_x(257), 2u);
  EXPECT_EQ(i2.launch.grid_x(256), 1u);
}

using TinyCase = test::RfftTinyCase;

// The bound is relative: callers multiply it by the largest reference magnitude. Half storage is
// tested first because its rounding dominates whichever precision computes.
double tolerance(const TinyCase& c) {
  if (c.io == Precision::kHalf) return 5e-3;
  return c.prec == Precision::kDouble ? 1e-11 : 2e-5;
}

TEST(RfftTinyKernel, ForwardAndInverseOnTheExecutor) {
  if (!test::nvrtc_present()) GTEST_SKIP() << "no NVRTC";
  for (const TinyCase& c : test::rfft_tiny_cases()) {
    if (test::kSanitizerBuild && c.n != 3) continue;
    SCOPED_TRACE("n " + std::to_string(c.n) + (c.inverse ? " inverse" : " forward") + " prec " +
                 std::to_string(mode_code(c.prec)) + " io " + std::to_string(mode_code(c.io)));
    const GeneratedKernel k = gen_rfft_tiny_kernel(c.n, c.inverse, c.prec, c.io, cuda_backend());
    ASSERT_EQ(test::compile_problems(k.source), "");
    // Length 2 runs on one device and lengths 1 and 3 on the other, so one table exercises both.
    const int device = c.n == 2 ? test::kDevice75 : test::kDevice86;
    test::select_device(device);
    const std::int64_t nrows = 257;  // two blocks, 255 spare threads
    // A half spectrum has n / 2 + 1 bins in integer division: 1, 2 and 2 bins for n = 1, 2 and 3.
    const std::size_t nb = static_cast<std::size_t>(c.n / 2 + 1);
    const std::size_t samples = static_cast<std::size_t>(nrows * c.n);
    const std::size_t bins = static_cast<std::size_t>(nrows) * nb;
    int rows = static_cast<int>(nrows);
    if (!c.inverse) {
      std::vector<double> x = test::random_real(samples, 11);
      const std::vector<unsigned char> in = test::pack_real(x, c.io);
      std::vector<std::complex<double>> ref(bins);
      // The reference uses the unrounded doubles while the kernel reads x packed in c.io, so input
      // rounding also has to fit in the tolerance.
      rfft_batch_f64(x.data(), ref.data(), nrows, c.n);
      // One spare row of bins follows the data. For n = 3 in float, 514 bins take 4112 bytes and
      // the buffer holds 4128, leaving 16 guard bytes.
      const std::size_t bytes = (bins + nb) * 2 * test::real_bytes(c.io);
      DeviceBytes dx(in), dout(std::vector<unsigned char>(bytes, test::kSentinelByte));
      test::run_kernel(device, k, nrows, {dx.arg(), dout.arg(), &rows});
      const auto raw = dout.read<unsigned char>(bytes);
      const auto out = test::unpack_complex(raw, bins, c.io);
      EXPECT_LE(test::max_abs_diff(out, ref, bins), tolerance(c) * test::max_abs(ref, bins));
      EXPECT_TRUE(test::sentinel_kept(raw, bins * 2 * test::real_bytes(c.io), bytes));
      continue;
    }
    // Inverse: a Hermitian half spectrum, then the same with junk in the parts it ignores.
    std::vector<std::complex<double>> spec = test::random_complex(bins, 12);
    std::vector<std::complex<double>> junk = spec;
    for (std::size_t r = 0; r < static_cast<std::size_t>(nrows); ++r) {
      spec[r * nb] = {spec[r * nb].real(), 0.0};
      // The junk differs from row to row and tops out at 259.5, which half storage still holds as
      // a finite value.
      junk[r * nb] = {spec[r * nb].real(), 3.5 + static_cast<double>(r)};
      // For n = 2, bin 1 is the Nyquist bin, which is real for a real signal. For n = 3 it is an
      // ordinary complex bin, so its imaginary part must stay intact.
      if (c.n == 2) {
        spec[r * nb + 1] = {spec[r * nb + 1].real(), 0.0};
        junk[r * nb + 1] = {spec[r * nb + 1].real(), -7.25};
      }
    }
    const std::vector<unsigned char> in = test::pack_complex(spec, c.io);
    const std::vector<unsigned char> in_junk = test::pack_complex(junk, c.io);
    std::vector<double> ref(samples);
    irfft_batch_f64(spec.data(), ref.data(), nrows, c.n);
    const std::size_t bytes = (samples + static_cast<std::size_t>(c.n)) * test::real_bytes(c.io);
    std::vector<std::vector<unsigned char>> outs;
    // Each input gets a fresh sentinel-filled output, so nothing from the first run can hide a
    // missing write in the second.
    for (const auto* input : {&in, &in_junk}) {
      DeviceBytes dx(*input), dout(std::vector<unsigned char>(bytes, test::kSentinelByte));
      test::run_kernel(device, k, nrows, {dx.arg(), dout.arg(), &rows});
      outs.push_back(dout.read<unsigned char>(bytes));
    }
    const auto out = test::unpack_real(outs[0], samples, c.io);
    EXPECT_LE(test::max_abs_diff(out, ref, samples), tolerance(c) * test::max_abs(ref, samples));
    EXPECT_TRUE(test::sentinel_kept(outs[0], samples * test::real_bytes(c.io), bytes));
    // This compares raw bytes, guard row included, so the accuracy and sentinel checks made on the
    // first output hold for the second too.
    EXPECT_EQ(outs[0], outs[1]) << "the ignored imaginary parts changed the output";
  }
}

}  // namespace
}  // namespace wispen::codegen
