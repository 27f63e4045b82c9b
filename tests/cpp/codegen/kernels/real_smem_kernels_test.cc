// The shared-memory real and inverse real FFT kernels: the lines of both modes (the bin L
// branch, the two-row indices, the scale 1/L, the split twiddles read or advanced), their
// contracts, refused shapes, and, on the CPU executor, every shape class in both modes in
// double, float and half storage against the CPU engine; the inverse is bit-identical whatever
// the imaginary parts of bin 0 and (even n) bin n/2 hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "codegen/cuda_backend.h"
#include "codegen/kernel_body.h"
#include "codegen/kernels/fft_radices.h"
#include "codegen/kernels/irfft_smem_kernel.h"
#include "codegen/kernels/kernel_harness.h"
#include "codegen/kernels/real_smem_common.h"
#include "codegen/kernels/rfft_smem_kernel.h"
#include "codegen/kernels/text_search.h"
#include "cuda_like/ops/twiddle_tables.h"
#include "engine/rfft/batch.h"

namespace wispen::codegen {
namespace {

using test::DeviceBytes;
using test::has;
using test::radices_of;

// One shape under test. Two-row mode packs two real rows into one complex transform of length n,
// while single-row mode folds one row into a transform of length n/2 and so needs an even n. For n
// = 8 single-row, L() is 4; for n = 5 two-row it is 5.
struct RealCase {
  int n;
  bool two_row;
  // prec is the type the kernel computes in and io the type its input and output are stored in;
  // float arithmetic over half storage is one of the tested pairs.
  Precision prec, io;
  bool shp, allow25;
  int device;
  int L() const { return two_row ? n : n / 2; }
};

// The radices are built from L(), not n, because the generators refuse a list whose product is not
// the complex length.
GeneratedKernel real_kernel(const RealCase& c, bool inverse, int tpf, int rpb) {
  const RadixList radices = radices_of(c.L(), c.allow25);
  return inverse ? gen_irfft_smem_kernel(c.n, radices, c.prec, tpf, cuda_backend(), rpb, c.io,
                                         c.two_row, c.shp)
                 : gen_rfft_smem_kernel(c.n, radices, c.prec, tpf, cuda_backend(), rpb, c.io,
                                        c.two_row, c.shp);
}

TEST(RealSmemKernels, LinesOfBothModes) {
  const RealCase even8{8, false, Precision::kDouble, Precision::kDouble, false, false, 0};
  const std::string f8 = real_kernel(even8, false, 4, 1).source;
  // With the even samples in the real part and the odd ones in the imaginary part, element 0 of
  // the half-length transform holds their two sums. Bin 4 is the even sum minus the odd sum, hence
  // real, and has its own branch because k = 4 lies past the last of the L = 4 elements.
  EXPECT_TRUE(has(f8, "  if (k == 4) {\n  r = cmk(bufA[0].x - bufA[0].y, (double)0);\n  }\n"));
  // Output rows are 8 / 2 + 1 = 5 bins apart.
  EXPECT_TRUE(has(f8, "out[batch * 5 + k] = "));
  EXPECT_TRUE(has(f8, "tw[(k) * 1]"));  // double reads its split twiddles from the table
  const std::string i8 = real_kernel(even8, true, 4, 1).source;
  // The scale follows the complex length: 1/4 for n = 8 in single-row mode, and 1/5 for the
  // two-row n = 5 below.
  EXPECT_TRUE(has(i8, "#define INVSC ((double)(1.0 / 4))"));
  // At k = 0 the mirrored bin is bin L, so this one branch clears both bins that must be real.
  // check_inverse relies on it when it feeds them nonzero imaginary parts.
  EXPECT_TRUE(has(i8, "if (k == 0) { Xk.y = (double)0; Xmk.y = (double)0; }"));
  const RealCase odd5{5, true, Precision::kFloat, Precision::kHalf, false, false, 0};
  const std::string f5 = real_kernel(odd5, false, 8, 1).source;
  // A block takes rows 2 * batch and the one after, each clamped to the last row so that an odd
  // count never reads past the input. With 5 rows, batch 2 has row0 = 4 and row1 = 5, and the
  // latter is read as row 4 again.
  EXPECT_TRUE(has(f5,
                  "  I64 row0 = 2 * batch; I64 row1 = row0 + 1;\n"
                  "  I64 r0c = row0 < nrows - 1 ? row0 : nrows - 1;\n"
                  "  I64 r1c = row1 < nrows - 1 ? row1 : nrows - 1;\n"));
  // n = 5 has 5 / 2 + 1 = 3 bins, and a thread steps through them TPF at a time.
  EXPECT_TRUE(has(f5, "k < 3; k += TPF"));
  EXPECT_TRUE(has(f5, "const DEV __half* xa = x + r0c * 5;"));
  EXPECT_TRUE(has(real_kernel(odd5, true, 8, 1).source, "#define INVSC ((float)(1.0 / 5))"));
  // Float single-row: the split twiddles advance by a running product, the load is
  // asynchronous when the row allows 16-byte copies.
  const RealCase f1024{1024, false, Precision::kFloat, Precision::kFloat, false, false, 0};
  const std::string ff = real_kernel(f1024, false, 64, 1).source;
  EXPECT_TRUE(has(ff, "#if __CUDA_ARCH__ >= 800"));
  EXPECT_FALSE(has(ff, "tw["));
  EXPECT_TRUE(has(ff, "cplx wc"));
  // Contracts: rows per block double in two-row mode.
  const GeneratedKernel k5 = real_kernel(odd5, false, 8, 1);
  EXPECT_EQ(k5.launch.entry, "wispen_rfft");
  EXPECT_EQ(k5.launch.rows_per_block, 2u);
  // Five rows at two per block round up to three blocks.
  EXPECT_EQ(k5.launch.grid_x(5), 3u);
  // The two rows share one buffer of 5 complex floats of 8 bytes, since they travel as the real
  // and imaginary parts of a single transform.
  EXPECT_EQ(k5.launch.shared_bytes, 5u * 8u);
  EXPECT_EQ(k5.launch.params, (std::vector<std::string>{"x", "out", "tw", "nrows"}));
  // Three rows per block of 64 threads each give 192 threads, 7 rows need 3 blocks, and each row
  // has its own buffer of L = 512 complex floats.
  const GeneratedKernel i1024 = real_kernel(f1024, true, 64, 3);
  EXPECT_EQ(i1024.launch.entry, "wispen_irfft");
  EXPECT_EQ(i1024.launch.block, 192u);
  EXPECT_EQ(i1024.launch.grid_x(7), 3u);
  EXPECT_EQ(i1024.launch.shared_bytes, 3u * 512u * 8u);
  EXPECT_EQ(i1024.launch.params, (std::vector<std::string>{"X", "out", "tw", "nrows"}));
  // n = 136 gives L = 68 = 4 * 17, so the prime 17 goes through Rader's algorithm. Its scratch
  // adds 4 * 18 complex values to the 68 of the row, 2240 bytes in double.
  const RealCase rader{2 * 17 * 4, false, Precision::kDouble, Precision::kDouble, false, false, 0};
  EXPECT_EQ(real_kernel(rader, false, 4, 1).launch.shared_bytes, (68u + 4u * 18u) * 16u);
  // The Rader data is read from behind the first n = 136 entries of the same table, so the kernel
  // needs no extra parameter for it.
  EXPECT_TRUE(has(real_kernel(rader, false, 4, 1).source, "(tw + 136)["));
  // Refused: single-row with odd n, radices that miss L, padding into the Rader scratch.
  EXPECT_THROW(gen_rfft_smem_kernel(9, {3, 3}, Precision::kFloat, 4, cuda_backend(), 1,
                                    Precision::kFloat, false, false),
               std::logic_error);
  // Here L is 8 but the radices multiply to 4.
  EXPECT_THROW(gen_irfft_smem_kernel(16, {4}, Precision::kFloat, 4, cuda_backend(), 1,
                                     Precision::kFloat, false, false),
               std::logic_error);
  EXPECT_THROW(gen_irfft_smem_kernel(34, {17}, Precision::kFloat, 4, cuda_backend(), 1,
                                     Precision::kFloat, false, true),
               std::logic_error);
}

// Every shape class in both modes: powers of two, even and odd 7-smooth, a list with 25, Rader
// lengths (alone in both modes, after a factor, after a power of two), lengths not divisible by
// 4; double, float and half storage; padding; both stand-in devices.
const std::vector<RealCase> kRealCases = {
    {8, false, Precision::kDouble, Precision::kDouble, false, false, test::kDevice86},
    {4096, false, Precision::kFloat, Precision::kFloat, false, false, test::kDevice86},
    {1000, false, Precision::kFloat, Precision::kHalf, true, false, test::kDevice75},
    {945, true, Precision::kDouble, Precision::kDouble, false, false, test::kDevice75},
    {50, false, Precision::kFloat, Precision::kFloat, false, true, test::kDevice75},
    {17, true, Precision::kFloat, Precision::kFloat, false, false, test::kDevice86},
    {51, true, Precision::kDouble, Precision::kDouble, false, false, test::kDevice86},
    {2176, false, Precision::kDouble, Precision::kDouble, false, false, test::kDevice75},
    {1022, false, Precision::kFloat, Precision::kHalf, false, false, test::kDevice86},
    {5, true, Precision::kFloat, Precision::kHalf, true, false, test::kDevice75},
    // Two-row mode with an even length: bin n/2 is read as real there as well.
    {12, true, Precision::kDouble, Precision::kDouble, false, false, test::kDevice86},
};

// The bound is relative: callers multiply it by the largest reference value. Half storage is
// tested first because its rounding outweighs the arithmetic's, whatever prec is.
double tolerance(const RealCase& c) {
  if (c.io == Precision::kHalf) return 5e-3;
  return c.prec == Precision::kDouble ? 1e-11 : 2e-5;
}

// Draws a power of two up to 256 as the threads per row. The lower bound is L / p for a Rader
// prime p, and for every other radix r enough threads that none takes more than four of the L / r
// butterflies. For L = 51 with radices 3 and 17 the bounds are 3 and (17 + 3) / 4 = 5, so the draw
// starts at 8.
int sample_tpf(const RealCase& c, std::mt19937& gen) {
  const int L = c.L();
  const int p = largest_rader_prime(L);
  int need = p == 0 ? 1 : L / p;
  for (const int r : radices_of(L, c.allow25)) {
    if (r != p) need = std::max(need, (L / r + 3) / 4);
  }
  std::vector<int> choices;
  for (int t = 1; t <= 256; t *= 2) {
    // 256 is admitted even when need is larger; otherwise the list could be empty and size() - 1
    // below would wrap around.
    if (t >= need || t == 256) choices.push_back(t);
  }
  return choices[std::uniform_int_distribution<std::size_t>(0, choices.size() - 1)(gen)];
}

// The table is made for n rather than L because the split twiddles are n-th roots of unity. The
// double table is also asked for the Rader prime of L, the float one is not.
devptr_t twiddles_for(const RealCase& c) {
  return c.prec == Precision::kDouble ? fft_twiddle_table_f64(c.n, largest_rader_prime(c.L()))
                                      : fft_twiddle_table_f32(c.n, 0);
}

// Runs the kernel on random rows and compares it with the engine's double transform of the same
// samples. The data seed depends only on n and nrows, so a failing case has the same input in
// every run.
void check_forward(const RealCase& c, const GeneratedKernel& k, std::int64_t nrows) {
  const std::size_t samples = static_cast<std::size_t>(nrows * c.n);
  const std::size_t nb = static_cast<std::size_t>(c.n / 2 + 1);
  const std::size_t bins = static_cast<std::size_t>(nrows) * nb;
  std::vector<double> x = test::random_real(samples, static_cast<std::uint32_t>(c.n + nrows));
  const std::vector<unsigned char> in = test::pack_real(x, c.io);
  std::vector<std::complex<double>> ref(bins);
  rfft_batch_f64(x.data(), ref.data(), nrows, c.n);
  // The buffer has room for one row beyond nrows plus 64 bytes, all prefilled with the sentinel,
  // so that a block writing a row that does not exist is caught. For n = 8, one row and double
  // storage, the guard starts at byte 80 of 224.
  const std::size_t bytes = (bins + nb) * 2 * test::real_bytes(c.io) + 64;
  DeviceBytes dx(in), dout(std::vector<unsigned char>(bytes, test::kSentinelByte));
  devptr_t tw = twiddles_for(c);
  int rows = static_cast<int>(nrows);
  // The arguments follow the order of launch.params: input, output, twiddle table, row count.
  test::run_kernel(c.device, k, nrows, {dx.arg(), dout.arg(), &tw, &rows});
  const auto raw = dout.read<unsigned char>(bytes);
  const auto out = test::unpack_complex(raw, bins, c.io);
  EXPECT_LE(test::max_abs_diff(out, ref, bins), tolerance(c) * test::max_abs(ref, bins));
  EXPECT_TRUE(test::sentinel_kept(raw, bins * 2 * test::real_bytes(c.io), bytes));
}

// Runs the kernel on two spectra that differ only in the imaginary parts of the bins that must be
// real. The first output is held against the engine, the second against the first.
void check_inverse(const RealCase& c, const GeneratedKernel& k, std::int64_t nrows) {
  const std::size_t samples = static_cast<std::size_t>(nrows * c.n);
  const std::size_t nb = static_cast<std::size_t>(c.n / 2 + 1);
  const std::size_t bins = static_cast<std::size_t>(nrows) * nb;
  std::vector<std::complex<double>> spec =
      test::random_complex(bins, static_cast<std::uint32_t>(3 * c.n + nrows));
  std::vector<std::complex<double>> junk = spec;
  for (std::size_t r = 0; r < static_cast<std::size_t>(nrows); ++r) {
    std::vector<std::size_t> real_bins = {r * nb};
    // Only an even n has a real last bin, at n/2 = nb - 1. For n = 5 the last bin, 2, is an
    // ordinary complex one and must stay as it is.
    if (c.n % 2 == 0) real_bins.push_back(r * nb + nb - 1);
    for (const std::size_t b : real_bins) {
      spec[b] = {spec[b].real(), 0.0};
      // The values run from 2.5 down to -1.5 in steps of 1, so they are never zero and are exact
      // in half storage too.
      junk[b] = {spec[b].real(), 2.5 - static_cast<double>(b % 5)};
    }
  }
  const std::vector<unsigned char> in = test::pack_complex(spec, c.io);
  const std::vector<unsigned char> in_junk = test::pack_complex(junk, c.io);
  std::vector<double> ref(samples);
  irfft_batch_f64(spec.data(), ref.data(), nrows, c.n);
  const std::size_t bytes = (samples + static_cast<std::size_t>(c.n)) * test::real_bytes(c.io) + 64;
  devptr_t tw = twiddles_for(c);
  int rows = static_cast<int>(nrows);
  std::vector<std::vector<unsigned char>> outs;
  for (const auto* input : {&in, &in_junk}) {
    DeviceBytes dx(*input), dout(std::vector<unsigned char>(bytes, test::kSentinelByte));
    test::run_kernel(c.device, k, nrows, {dx.arg(), dout.arg(), &tw, &rows});
    outs.push_back(dout.read<unsigned char>(bytes));
  }
  const auto out = test::unpack_real(outs[0], samples, c.io);
  EXPECT_LE(test::max_abs_diff(out, ref, samples), tolerance(c) * test::max_abs(ref, samples));
  EXPECT_TRUE(test::sentinel_kept(outs[0], samples * test::real_bytes(c.io), bytes));
  // The whole buffers are compared, so this also covers the guard of the second run.
  EXPECT_EQ(outs[0], outs[1]) << "the imaginary parts of bin 0 or n/2 changed the samples";
}

TEST(RealSmemKernels, EveryShapeClassOnTheExecutor) {
  if (!test::nvrtc_present()) GTEST_SKIP() << "no NVRTC";
  std::mt19937 gen(test::run_seed() + 1);
  // A sanitizer build runs just the first shape.
  const std::size_t runs = test::kSanitizerBuild ? 1 : kRealCases.size();
  for (std::size_t i = 0; i < runs; ++i) {
    const RealCase& c = kRealCases[i];
    const int tpf = sample_tpf(c, gen);
    // Two rows per block are drawn only in single-row mode and while L * tpf stays within 4096: L
    // = 2048 allows them with 2 threads per row but not with 4.
    const int rpb =
        c.two_row || c.L() * tpf > 4096 ? 1 : std::uniform_int_distribution<int>(1, 2)(gen);
    const std::int64_t per_block = c.two_row ? 2 * rpb : rpb;
    test::select_device(c.device);
    for (const bool inverse : {false, true}) {
      SCOPED_TRACE(std::to_string(c.n) + (c.two_row ? " two-row" : " single-row") + " prec " +
                   std::to_string(mode_code(c.prec)) + " io " + std::to_string(mode_code(c.io)) +
                   (inverse ? " inverse" : " forward") + (c.shp ? " padded" : "") + " tpf " +
                   std::to_string(tpf) + " rpb " + std::to_string(rpb) + " seed " +
                   std::to_string(test::run_seed()));
      const GeneratedKernel k = real_kernel(c, inverse, tpf, rpb);
      ASSERT_EQ(test::compile_problems(k.source), "");
      // One row, two full blocks, and one row more, which leaves the third block partly filled
      // when a block holds several rows. With two rows per block these are 1, 4 and 5.
      for (const std::int64_t nrows : {std::int64_t{1}, 2 * per_block, 2 * per_block + 1}) {
        if (inverse) {
          check_inverse(c, k, nrows);
        } else {
          check_forward(c, k, nrows);
        }
      }
    }
  }
}

}  // namespace
}  // namespace wispen::codegen
