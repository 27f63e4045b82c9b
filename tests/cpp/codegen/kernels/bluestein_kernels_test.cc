// The single-kernel Bluestein transforms (complex, real forward, inverse real): their lines, the
// contracts against the row stride and grid formulas, the shapes they refuse, and, on the CPU
// executor, every length class (a prime above the Bluestein bound, an odd composite whose
// largest prime exceeds it, an even such length) in float and double, forward and inverse,
// complex, pair and single modes, against the CPU engine. The chirp and filter are made on the
// host from their formulas, the filter through the engine's length-M FFT.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "codegen/cuda_backend.h"
#include "codegen/kernels/bluestein_conv_common.h"
#include "codegen/kernels/bluestein_tables.h"
#include "codegen/kernels/fft_bluestein_kernel.h"
#include "codegen/kernels/fft_radices.h"
#include "codegen/kernels/irfft_bluestein_kernel.h"
#include "codegen/kernels/kernel_harness.h"
#include "codegen/kernels/rfft_bluestein_kernel.h"
#include "codegen/kernels/text_search.h"
#include "cuda/standin.h"
#include "cuda_like/ops/twiddle_tables.h"
#include "cuda_like/routes.h"
#include "engine/fft/batch.h"
#include "engine/fft/bluestein.h"
#include "engine/rfft/batch.h"

namespace wispen::codegen {
namespace {

using test::DeviceBytes;
using test::has;
using test::radices_of;

enum class Kind { kComplex, kRealForward, kRealInverse };

// M and its radices are derived from n here, so a caller can't pair a length with the wrong
// convolution size. The complex generator has no pair mode and ignores that flag. The return after
// the switch is reached only by a value outside the enum.
GeneratedKernel make(Kind kind, int n, Precision prec, int tpf, int R, bool pair) {
  const int M = bluestein_length(n);
  switch (kind) {
    case Kind::kComplex:
      return gen_fft_bluestein_conv_kernel(n, M, radices_of(M, false), prec, tpf, cuda_backend(),
                                           R);
    case Kind::kRealForward:
      return gen_rfft_bluestein_kernel(n, M, radices_of(M, false), prec, tpf, cuda_backend(), R,
                                       pair);
    case Kind::kRealInverse:
      return gen_irfft_bluestein_kernel(n, M, radices_of(M, false), prec, tpf, cuda_backend(), R,
                                        pair);
  }
  return {};
}

// The drivers' threads per row.
int driver_tpf(Kind kind, int M) {
  // Integer division with a floor of 16 threads. For n = 177, M = 360 and the complex kernel gets
  // 360 / 16 = 22 threads, the count used in the contract rows below. A real kernel with M = 216
  // would get 216 / 32 = 6 and is raised to 16.
  if (kind == Kind::kComplex) return std::max(16, M / 16);
  return std::max(16, M > 1024 ? M / 16 : M / 32);
}

TEST(BluesteinKernels, Lines) {
  // n = 41: M = 84 = 4 * 3 * 7; double pads one element per 8.
  const std::string c = make(Kind::kComplex, 41, Precision::kDouble, 16, 2, false).source;
  EXPECT_TRUE(has(c, "typedef cplx iot;\n#define TPF 16\n#define SHP(i) ((i)+((i)>>3))\n"));
  EXPECT_TRUE(has(c,
                  "extern \"C\" __global__ void __launch_bounds__(32) wispen_fft(const iot* "
                  "__restrict__ x, iot* __restrict__ out, const cplx* __restrict__ tw, const "
                  "cplx* __restrict__ bch, const cplx* __restrict__ filt, double scale, int "
                  "nrows) {\n  extern __shared__ cplx shbuf[];\n"));
  // With R = 2 and 16 threads per row, threads 0 to 15 of block 1 work on row 2 and threads 16 to
  // 31 on row 3. The same quotient threadIdx.x / TPF selects the row's own part of the shared
  // buffer, so the two rows don't overlap.
  EXPECT_TRUE(has(c, "  I64 batch = (I64)blockIdx.x * 2 + threadIdx.x / TPF;\n"));
  EXPECT_TRUE(has(c, "  TG cplx* bufA = shbuf + (threadIdx.x / TPF) * 95;\n"));  // 84 + 10 + 1
  // The loop covers all 84 slots of the convolution, not just the 41 samples. Slots 41 to 83 must
  // be set to zero, because shared memory starts with undefined contents and the padding keeps the
  // circular convolution from wrapping into the wanted outputs.
  EXPECT_TRUE(has(c,
                  "for (int i = tid; i < 84; i += TPF) {\n  cplx zz = cmk((double)0, (double)0);\n"
                  "  if (i < 41) {\n"));
  EXPECT_TRUE(has(c, "iot v = xb[i]; zz = cmul(cmk((double)v.x, (double)v.y), bch[i]);"));
  // The work buffer is addressed through SHP but the filter by plain u: the padding exists only in
  // shared memory, and the filter table is stored densely with M entries.
  EXPECT_TRUE(has(c, "bufA[SHP(u)] = cmul(bufA[SHP(u)], filt[u]);"));
  // The last block may have fewer rows than R. With 3 rows and R = 2, block 1 covers rows 2 and 3,
  // and the threads of row 3 must leave without storing.
  EXPECT_TRUE(has(c, "  if (batch >= nrows) return;\n"));
  EXPECT_TRUE(has(c, "cplx r = cmul(bufA[SHP(k)], bch[k]);"));
  EXPECT_TRUE(has(c, "tw["));  // double reads the stage twiddles from the table
  // Real kernels in float pad one element per 16.
  const std::string rp = make(Kind::kRealForward, 106, Precision::kFloat, 16, 1, true).source;
  EXPECT_TRUE(has(rp, "#define SHP(i) ((i)+((i)>>4))\n"));
  EXPECT_TRUE(has(rp, "const float* __restrict__ x, cplx* __restrict__ out"));
  EXPECT_TRUE(has(rp, "zz = cmul(cmk((float)xa[i], (float)xc[i]), bch[i]);"));
  // In pair mode two real rows travel as one complex row, and their spectra are separated by
  // combining bin k with its mirror 106 - k. Bin 0 is its own mirror, and without the special case
  // the index would be 106, one past the transform.
  EXPECT_TRUE(has(rp, "int nk = (k == 0) ? 0 : 106 - k;"));
  EXPECT_TRUE(has(rp, "  if (row0 >= nrows) return;\n"));
  // With an odd row count the last pair has no second row, so row0 and row1 need separate guards.
  // The stride of 54 is 106 / 2 + 1 bins.
  EXPECT_TRUE(has(rp, "if (row1 < nrows) out[row1 * 54 + k] = "));
  // The float text reads nothing from the twiddle table, which is what lets launch() pass a table
  // of one element for float cases.
  EXPECT_FALSE(has(rp, "tw["));
  // The inverse takes bin 0 and, for even n, bin n/2 as real, in both modes.
  const std::string ip = make(Kind::kRealInverse, 106, Precision::kDouble, 16, 1, true).source;
  // Only bins 0 to 53 are stored, so the upper half is rebuilt from Hermitian symmetry: i = 100
  // reads bin 6 and negates its imaginary part.
  EXPECT_TRUE(has(ip,
                  "if (i <= 53) { af = xa[i]; bf = xc[i]; } else { cplx ca = xa[106 - i]; "
                  "cplx cb = xc[106 - i]; af = cmk(ca.x, -ca.y); bf = cmk(cb.x, -cb.y); }"));
  EXPECT_TRUE(has(ip, "if (i == 0 || i == 53) { af.y = (double)0; bf.y = (double)0; }"));
  EXPECT_TRUE(has(ip, "const cplx* __restrict__ x, double* __restrict__ out"));
  const std::string is = make(Kind::kRealInverse, 177, Precision::kFloat, 16, 1, false).source;
  // An odd length has no middle bin, so only bin 0 is forced real. Its row stride is 177 / 2 + 1 =
  // 89 bins.
  EXPECT_TRUE(has(is, "if (i == 0) xi.y = (float)0;"));
  EXPECT_TRUE(has(is, "const DEV cplx* xb = x + brow * 89;"));
  const std::string ie = make(Kind::kRealInverse, 106, Precision::kFloat, 16, 1, false).source;
  EXPECT_TRUE(has(ie, "if (i == 0 || i == 53) xi.y = (float)0;"));
  // The same shape always gives the same text; the two real directions never share a key.
  EXPECT_EQ(make(Kind::kComplex, 41, Precision::kDouble, 16, 2, false).source, c);
  EXPECT_NE(make(Kind::kRealForward, 106, Precision::kFloat, 16, 1, true).key,
            make(Kind::kRealInverse, 106, Precision::kFloat, 16, 1, true).key);
}

// The block is tpf * R threads and the shared size is one complex element times S times R, so 16 *
// 95 * 2 = 3040 bytes for the first row. Pair mode doubles the rows of a block but not its
// buffers: R = 2 serves 4 rows from 2 buffers. The grid rounds up, so 7 rows at 4 per block need 2
// blocks.
TEST(BluesteinKernels, Contracts) {
  struct Row {
    Kind kind;
    int n;
    Precision prec;
    int tpf, R;
    bool pair;
    // rows_per_block counts input rows: R in single mode and 2 * R in pair mode. It is the divisor
    // in grid_x().
    unsigned block, rows_per_block;
    std::uint32_t shared;
    std::uint32_t grid_for_7;
    const char* entry;
  };
  // S = M + (M >> s) + 1: M 84 -> 95 (double), 84 + 5 + 1 = 90 (float); M 216 -> 216+13+1 = 230
  // (float), 216 + 27 + 1 = 244 (double); M 360 -> 360 + 22 + 1 = 383 (float).
  const Row rows[] = {
      {Kind::kComplex, 41, Precision::kDouble, 16, 2, false, 32, 2, 16 * 95 * 2, 4, "wispen_fft"},
      {Kind::kComplex, 41, Precision::kFloat, 16, 1, false, 16, 1, 8 * 90, 7, "wispen_fft"},
      {Kind::kComplex, 177, Precision::kFloat, 22, 3, false, 66, 3, 8 * 383 * 3, 3, "wispen_fft"},
      {Kind::kRealForward, 106, Precision::kFloat, 16, 1, true, 16, 2, 8 * 230, 4, "wispen_rfft"},
      {Kind::kRealForward, 106, Precision::kDouble, 16, 2, true, 32, 4, 16 * 244 * 2, 2,
       "wispen_rfft"},
      {Kind::kRealInverse, 106, Precision::kDouble, 16, 1, false, 16, 1, 16 * 244, 7,
       "wispen_irfft"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.n);
    const LaunchContract c = make(r.kind, r.n, r.prec, r.tpf, r.R, r.pair).launch;
    EXPECT_EQ(c.entry, r.entry);
    EXPECT_EQ(c.block, r.block);
    EXPECT_EQ(c.rows_per_block, r.rows_per_block);
    EXPECT_EQ(c.shared_bytes, r.shared);
    EXPECT_EQ(c.grid_x(7), r.grid_for_7);
    // launch() passes its arguments by position in this order, so a change to the list must be
    // made there too.
    EXPECT_EQ(c.params,
              (std::vector<std::string>{"x", "out", "tw", "bch", "filt", "scale", "nrows"}));
  }
  EXPECT_EQ(bluestein_prime_product(radices_of(84, false)), 21);  // 4 * 3 * 7: the 4 scales itself
}

// Each row breaks one precondition, and the three generators must all refuse it with
// std::logic_error before giving any kernel. The first has M = 80 where 2 * 41 - 1 = 81 is needed.
// The last has no threads, which would leave the block empty.
TEST(BluesteinKernels, RefusedShapes) {
  const Backend& d = cuda_backend();
  struct Bad {
    int n, M, tpf, R;
    RadixList radices;
  };
  const Bad bad[] = {
      {41, 80, 16, 1, radices_of(80, false)},   // M < 2n - 1
      {41, 84, 512, 3, radices_of(84, false)},  // 1536 threads per block
      {41, 84, 16, 1, radices_of(96, false)},   // radices of another length
      {41, 84, 0, 1, radices_of(84, false)},
  };
  for (const Bad& b : bad) {
    EXPECT_THROW(
        gen_fft_bluestein_conv_kernel(b.n, b.M, b.radices, Precision::kFloat, b.tpf, d, b.R),
        std::logic_error);
    EXPECT_THROW(
        gen_rfft_bluestein_kernel(b.n, b.M, b.radices, Precision::kFloat, b.tpf, d, b.R, true),
        std::logic_error);
    EXPECT_THROW(
        gen_irfft_bluestein_kernel(b.n, b.M, b.radices, Precision::kFloat, b.tpf, d, b.R, false),
        std::logic_error);
  }
  // The thread limit is inclusive: 1024 * 1 threads are accepted, while 512 * 3 = 1536 above are
  // not.
  EXPECT_NO_THROW(
      gen_fft_bluestein_conv_kernel(41, 84, radices_of(84, false), Precision::kFloat, 1024, d, 1));
}

// R counts transforms per block, not rows, so a pair case with R = 1 handles two rows in each
// block. The device must be selected before the check functions run, and the same number is passed
// on to run_kernel().
struct Case {
  Kind kind;
  int n;
  Precision prec;
  bool pair;
  int R;
  int device;
};

// Every class in every run: 41 prime, 177 = 3 * 59 odd composite, 106 = 2 * 53 even.
const Case kBluesteinCases[] = {
    {Kind::kComplex, 41, Precision::kDouble, false, 2, test::kDevice86},
    {Kind::kComplex, 177, Precision::kFloat, false, 1, test::kDevice75},
    {Kind::kComplex, 106, Precision::kFloat, false, 2, test::kDevice86},
    {Kind::kRealForward, 106, Precision::kFloat, true, 1, test::kDevice86},
    {Kind::kRealForward, 41, Precision::kDouble, false, 1, test::kDevice75},
    {Kind::kRealInverse, 106, Precision::kDouble, true, 1, test::kDevice86},
    {Kind::kRealInverse, 177, Precision::kFloat, true, 1, test::kDevice75},
    {Kind::kRealInverse, 106, Precision::kFloat, false, 1, test::kDevice86},
};

// Relative bounds: the callers multiply them by the largest magnitude in the reference, so bins
// that happen to be near zero don't need the same relative accuracy.
double tolerance(Precision p) {
  return p == Precision::kDouble ? 1e-11 : 2e-5;
}

// One launch: the tables for the direction, scale from the prime product; returns the output
// block (out_reals reals of prec, then a sentinel tail).
std::vector<unsigned char> launch(const Case& c, const GeneratedKernel& k, bool inverse,
                                  const std::vector<unsigned char>& in, std::size_t out_reals,
                                  std::int64_t nrows) {
  const int M = bluestein_length(c.n);
  // The chirp and the filter must be built for the same direction. The filter holds the transform
  // of the conjugate chirp, and with opposite signs the two factors wouldn't combine into the DFT
  // phase.
  std::vector<std::complex<double>> bch = test::bluestein_chirp(c.n, inverse);
  std::vector<std::complex<double>> filt = test::bluestein_filter(c.n, M, inverse);
  // Float kernels compute their twiddles without the table, but the parameter still has to be
  // filled, so a single element takes its place.
  std::vector<std::complex<double>> tw =
      c.prec == Precision::kDouble ? fft_twiddles_host(M, 0) : std::vector<std::complex<double>>(1);
  // The output gets 256 bytes beyond the expected data, and the whole buffer starts as the
  // sentinel byte. The full buffer is returned so that the caller can see a write past the last
  // row.
  DeviceBytes dx(in), dbch(test::pack_complex(bch, c.prec)),
      dfilt(test::pack_complex(filt, c.prec)), dtw(test::pack_complex(tw, c.prec)),
      dout(std::vector<unsigned char>(out_reals * test::real_bytes(c.prec) + 256,
                                      test::kSentinelByte));
  // The inverse FFT of length M needs a factor 1/M, and the kernel applies only part of it. For M
  // = 84 the radix 4 scales itself, leaving 1/21 to pass here. An inverse transform of n = 41 also
  // needs its own 1/n, so it passes 1 / (41 * 21).
  const double scale = (inverse ? 1.0 / c.n : 1.0) /
                       static_cast<double>(bluestein_prime_product(radices_of(M, false)));
  const float scale_f = static_cast<float>(scale);
  double scale_d = scale;
  int rows = static_cast<int>(nrows);
  // The argument is handed over as a bare pointer, so it must point to a value of the type the
  // kernel declares. A double behind a float parameter would be read as wrong bytes. Both locals
  // stay alive until run_kernel() returns.
  void* scale_arg =
      c.prec == Precision::kDouble ? static_cast<void*>(&scale_d) : const_cast<float*>(&scale_f);
  test::run_kernel(c.device, k, nrows,
                   {dx.arg(), dout.arg(), dtw.arg(), dbch.arg(), dfilt.arg(), scale_arg, &rows});
  return dout.read<unsigned char>(out_reals * test::real_bytes(c.prec) + 256);
}

void check_complex(const Case& c, const GeneratedKernel& k, std::int64_t nrows, bool inverse,
                   std::uint32_t seed) {
  const std::size_t count = static_cast<std::size_t>(nrows) * c.n;
  std::vector<std::complex<double>> x = test::random_complex(count, seed);
  const std::vector<unsigned char> in = test::pack_complex(x, c.prec);
  std::vector<std::complex<double>> ref(count);
  fft_batch_f64(x.data(), ref.data(), nrows, c.n, inverse);
  // The output size is given in reals, so a complex result counts twice.
  const auto raw = launch(c, k, inverse, in, 2 * count, nrows);
  const auto out = test::unpack_complex(raw, count, c.prec);
  EXPECT_LE(test::max_abs_diff(out, ref, count), tolerance(c.prec) * test::max_abs(ref, count));
  // The range starts at the first byte after the last row, so a store for an absent row of a
  // partly filled block shows up here even when the valid rows are right.
  EXPECT_TRUE(test::sentinel_kept(raw, 2 * count * test::real_bytes(c.prec), raw.size()));
}

void check_forward(const Case& c, const GeneratedKernel& k, std::int64_t nrows,
                   std::uint32_t seed) {
  const std::size_t samples = static_cast<std::size_t>(nrows) * c.n;
  const std::size_t bins = static_cast<std::size_t>(nrows) * (c.n / 2 + 1);
  std::vector<double> x = test::random_real(samples, seed);
  // Packing comes before the reference transform because pack_real() leaves the values rounded to
  // prec in x. Both sides then start from the same input, and the tolerance covers the transform
  // alone.
  const std::vector<unsigned char> in = test::pack_real(x, c.prec);
  std::vector<std::complex<double>> ref(bins);
  rfft_batch_f64(x.data(), ref.data(), nrows, c.n);
  const auto raw = launch(c, k, false, in, 2 * bins, nrows);
  const auto out = test::unpack_complex(raw, bins, c.prec);
  EXPECT_LE(test::max_abs_diff(out, ref, bins), tolerance(c.prec) * test::max_abs(ref, bins));
  EXPECT_TRUE(test::sentinel_kept(raw, 2 * bins * test::real_bytes(c.prec), raw.size()));
}

void check_inverse(const Case& c, const GeneratedKernel& k, std::int64_t nrows,
                   std::uint32_t seed) {
  const std::size_t nb = static_cast<std::size_t>(c.n / 2 + 1);
  const std::size_t samples = static_cast<std::size_t>(nrows) * c.n;
  const std::size_t bins = static_cast<std::size_t>(nrows) * nb;
  std::vector<std::complex<double>> spec = test::random_complex(bins, seed);
  std::vector<std::complex<double>> junk = spec;
  // Builds two spectra that differ only in the imaginary parts of the bins that must be real. With
  // n = 106 a row has 54 bins, so row 1 changes bins 54 and 107. With an odd n only the row's
  // first bin changes. The added value is at least 1.5, so it can't vanish in rounding.
  for (std::size_t r = 0; r < static_cast<std::size_t>(nrows); ++r) {
    std::vector<std::size_t> real_bins = {r * nb};
    if (c.n % 2 == 0) real_bins.push_back(r * nb + nb - 1);
    for (const std::size_t b : real_bins) {
      spec[b] = {spec[b].real(), 0.0};
      junk[b] = {spec[b].real(), 1.5 + static_cast<double>(b % 7)};
    }
  }
  const std::vector<unsigned char> in = test::pack_complex(spec, c.prec);
  const std::vector<unsigned char> in_junk = test::pack_complex(junk, c.prec);
  std::vector<double> ref(samples);
  irfft_batch_f64(spec.data(), ref.data(), nrows, c.n);
  const auto raw = launch(c, k, true, in, samples, nrows);
  const auto out = test::unpack_real(raw, samples, c.prec);
  EXPECT_LE(test::max_abs_diff(out, ref, samples), tolerance(c.prec) * test::max_abs(ref, samples));
  EXPECT_TRUE(test::sentinel_kept(raw, samples * test::real_bytes(c.prec), raw.size()));
  // Compares raw bytes without a tolerance: if the kernel drops those imaginary parts, both runs
  // do the same arithmetic and the samples agree to the last bit.
  EXPECT_TRUE(launch(c, k, true, in_junk, samples, nrows) == raw)
      << "the imaginary parts of bin 0 or n/2 changed the samples";
}

TEST(BluesteinKernels, EveryClassOnTheExecutor) {
  if (!test::nvrtc_present()) GTEST_SKIP() << "no NVRTC";
  // Guards the table itself: a length that the engine doesn't route to Bluestein would leave its
  // class untested.
  for (const Case& c : kBluesteinCases) ASSERT_TRUE(needs_bluestein(c.n)) << c.n;
  // The sanitizer build runs the first case only.
  const std::size_t runs = test::kSanitizerBuild ? 1 : std::size(kBluesteinCases);
  for (std::size_t i = 0; i < runs; ++i) {
    const Case& c = kBluesteinCases[i];
    const int M = bluestein_length(c.n);
    const int tpf = driver_tpf(c.kind, M);
    const GeneratedKernel k = make(c.kind, c.n, c.prec, tpf, c.R, c.pair);
    const std::int64_t per_block = k.launch.rows_per_block;
    SCOPED_TRACE("n " + std::to_string(c.n) + " kind " + std::to_string(static_cast<int>(c.kind)) +
                 " prec " + std::to_string(mode_code(c.prec)) + (c.pair ? " pair" : "") + " R " +
                 std::to_string(c.R));
    test::select_device(c.device);
    ASSERT_EQ(test::compile_problems(k.source), "");
    // One row leaves a multi-row block partly filled, two full blocks test the step from block to
    // block, and one more row forces a third, partial block. A pair case with 2 rows per block
    // runs 1, 4 and 5 rows, so the odd counts also exercise the missing second row.
    for (const std::int64_t nrows : {std::int64_t{1}, 2 * per_block, 2 * per_block + 1}) {
      const std::uint32_t seed = static_cast<std::uint32_t>(c.n * 31 + nrows);
      switch (c.kind) {
        case Kind::kComplex:
          check_complex(c, k, nrows, false, seed);
          check_complex(c, k, nrows, true, seed + 1);
          break;
        case Kind::kRealForward:
          check_forward(c, k, nrows, seed);
          break;
        case Kind::kRealInverse:
          check_inverse(c, k, nrows, seed);
          break;
      }
    }
  }
}

// A block above 48 KiB (13 rows of 244 double elements): the function attribute is set before
// the launch on a device whose opt-in limit is 99 KiB, and a 48 KiB device refuses the launch.
TEST(BluesteinKernels, SharedMemoryAboveTheDefaultLimit) {
  if (!test::nvrtc_present()) GTEST_SKIP() << "no NVRTC";
  if (test::kSanitizerBuild) GTEST_SKIP() << "executions run in the plain build";
  const Case big{Kind::kComplex, 106, Precision::kDouble, false, 13, test::kDevice86};
  const GeneratedKernel k = make(big.kind, big.n, big.prec, 16, big.R, false);
  // 16 * 244 * 13 = 50752 bytes, just over the 49152 of 48 KiB. With 12 rows it would be 46848 and
  // the default limit would still hold.
  ASSERT_EQ(k.launch.shared_bytes, 16u * 244u * 13u);
  ASSERT_GT(k.launch.shared_bytes, 48u * 1024u);
  ASSERT_EQ(test::compile_problems(k.source), "");
  test::select_device(big.device);
  test::standin().clear_log();
  check_complex(big, k, 27, false, 5);
  const std::vector<StandinLaunch> launches = test::standin().launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].grid[0], 3u);  // ceil(27 / 13)
  EXPECT_EQ(launches[0].block[0], 16u * 13u);
  EXPECT_EQ(launches[0].shared_bytes, k.launch.shared_bytes);
  const std::vector<std::string> log = test::standin().log();
  // log.size() stands for not found. If the attribute call is absent, attr keeps that value and
  // the comparison fails. attr keeps the first match and launch the last, and exactly one launch
  // was asserted above.
  std::size_t attr = log.size(), launch = log.size();
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i].rfind("cuFuncSetAttribute wispen_fft", 0) == 0 && attr == log.size()) attr = i;
    if (log[i].rfind("cuLaunchKernel", 0) == 0) launch = i;
  }
  EXPECT_LT(attr, launch) << "the attribute is set before the launch";
  // Lowers the limit that device 2 reports, so the same kernel no longer fits. The log is cleared
  // afterwards, so that the launch count below covers the refused attempt alone.
  test::standin().set_attribute(2, 97, 48 * 1024);
  test::standin().clear_log();
  Case limited = big;
  limited.device = 2;
  // The exception must leave launch() before the driver is asked to run anything, which the zero
  // launch count confirms.
  EXPECT_THROW(check_complex(limited, k, 1, false, 5), std::runtime_error);
  EXPECT_EQ(test::standin().launch_count(), 0u);
  // Puts the limit back for later tests in the same process. The checks above are EXPECT and not
  // ASSERT, so a failure there still reaches this line.
  test::standin().set_attribute(2, 97, 99 * 1024);
}

}  // namespace
}  // namespace wispen::codegen
