// The register real and inverse real FFT kernels in one-row (even real lengths) and two-row (odd
// real lengths) mode: the texts of the split and of the spectrum building, the contracts, refused
// shapes, keys, runs on the CPU executor against the CPU engine over every shape class in every
// run, and the inverse's indifference, bit for bit, to the imaginary parts of the real bins.
#include <gtest/gtest.h>

#include <complex>
#include <set>
#include <string>
#include <vector>

#include "codegen/cuda_backend.h"
#include "codegen/format.h"
#include "codegen/kernels/fft_kernel_rows.h"
#include "codegen/kernels/irfft_register_kernel.h"
#include "codegen/kernels/kernel_case_tables.h"
#include "codegen/kernels/rfft_register_kernel.h"
#include "codegen/kernels/text_search.h"
#include "engine/rfft/batch.h"

namespace wispen::codegen {
namespace {

using test::count_of;
using test::has;

// Here n is the length of the complex transform, not of the real rows. One-row mode packs a real
// row of 2n samples into n complex points, so n = 512 means real length 1024. Two-row mode pairs
// two real rows of length n, so n = 15 means real length 15. The radices must multiply to n, and
// io_full = false stores half while computing in p.
RealRegisterFftShape real_shape(int n, RadixList radices, Precision p, int ept, bool two_rows,
                                int rows = 1, bool io_full = true) {
  RealRegisterFftShape s;
  s.n = n;
  s.radices = std::move(radices);
  s.precision = p;
  s.ept = ept;
  s.two_rows = two_rows;
  s.rows = rows;
  s.io_full = io_full;
  return s;
}

TEST(RealRegisterFftKernel, ForwardSplitTexts) {
  // N = 4 in one row: n = 2, one stage, one thread; bins 0 .. 2 from kk = 0 and kk = 1.
  const std::string t =
      gen_rfft_register_kernel(real_shape(2, {2}, Precision::kFloat, 2, false), cuda_backend())
          .source;
  // One thread follows from n / ept = 2 / 2. The shared buffer is declared in real scalars rather
  // than complex ones, which is why the sizes in the contracts below count reals.
  EXPECT_TRUE(has(t,
                  "extern \"C\" __global__ void __launch_bounds__(1) wispen_rfft(const float* "
                  "__restrict__ x, iot* __restrict__ out, const cplx* __restrict__ tw, int "
                  "nrows) {\n  extern __shared__ float shbuf[];\n"))
      << t;
  // Even samples become real parts and odd samples imaginary parts, which halves the transform
  // length.
  EXPECT_TRUE(has(t, "cplx u2 = cmk((float)xb[2 * c1], (float)xb[2 * c1 + 1]);"));
  EXPECT_TRUE(has(t, "cplx Znk = Z[(2 - kk"));  // a power of two takes the mask
  // The row stride 3 is the bin count N / 2 + 1 for N = 4. Bins are written in mirrored pairs: kk
  // = 0 gives bins 0 and 2, and kk = 1 is its own mirror.
  EXPECT_TRUE(has(t, "out[batch * 3 + 2 - kk"));
  EXPECT_EQ(count_of(t, "__syncthreads();"), 2);
  // Not a power of two: the clamped mirror; ept / 2 + 1 split iterations.
  const std::string c = gen_rfft_register_kernel(
                            real_shape(15, {3, 5}, Precision::kDouble, 15, false), cuda_backend())
                            .source;
  // Without the clamp kk = 0 would read Z[15], one past the last point; the mirror of point 0 is
  // point 0 itself.
  EXPECT_TRUE(has(c, " == 0 ? 0 : 15 - kk"));
  // With ept = 15 the integer division gives 15 / 2 + 1 = 8.
  EXPECT_EQ(count_of(c, "if (kk"), 8);
  EXPECT_TRUE(has(c, " = tw[(kk"));  // the split twiddle from the table in double
  // Two rows: both half spectra, the second row's store guarded on its own.
  const std::string two =
      gen_rfft_register_kernel(real_shape(15, {3, 5}, Precision::kFloat, 15, true), cuda_backend())
          .source;
  // Each batch owns two consecutive rows. With an odd nrows the last batch has row1 == nrows, a
  // row that does not exist, hence the separate guard on its store.
  EXPECT_TRUE(has(two, "I64 row0 = 2 * batch; I64 row1 = row0 + 1;"));
  // One row travels as the real part and the other as the imaginary part of the same complex
  // transform; the split then separates the two spectra, each 15 / 2 + 1 = 8 bins wide.
  EXPECT_TRUE(has(two, "cmk((float)xa[c1], (float)xc[c1]);"));
  EXPECT_TRUE(has(two, "if (row1 < nrows) { out[row1 * 8 + kk"));
}

TEST(RealRegisterFftKernel, InverseBuildingTexts) {
  const std::string one =
      gen_irfft_register_kernel(real_shape(512, {8, 8, 8}, Precision::kDouble, 8, false),
                                cuda_backend())
          .source;
  // The scale divides by the complex length 512, not by the real length 1024.
  EXPECT_TRUE(has(one, "#define INVSC ((double)(1.0 / 512))\n"));
  EXPECT_TRUE(has(one, "wispen_irfft(const iot* __restrict__ X, double* __restrict__ out,"));
  // For c1 == 0 the pair is bin 0 and bin N / 2, both real in the spectrum of a real row, so their
  // stored imaginary parts must be dropped before the two are combined.
  EXPECT_TRUE(has(one, "if (c1 == 0) { Xk1.y = (double)0; Xm1.y = (double)0; }"));
  // This is the last of the 8 stores of a thread: 512 / 8 = 64 threads, so leg 7 starts at 7 * 64
  // = 448. Odd samples come from the negated imaginary part.
  EXPECT_TRUE(has(one, "out[batch * 1024 + 2 * (tid + 448) + 1] = (double)(-("));
  // No barrier follows the last exchange: the stores come right after the last codelet.
  EXPECT_EQ(count_of(one, "__syncthreads();"), 7);
  const std::string two =
      gen_irfft_register_kernel(real_shape(15, {3, 5}, Precision::kFloat, 15, true, 1, false),
                                cuda_backend())
          .source;
  // Half storage changes only the element type at the kernel's border; the arithmetic asserted
  // below stays in float.
  EXPECT_TRUE(has(two, "typedef __half2 iot;\n"));
  // An imaginary part left in bin 0 of one row would be added to the partner row, because the two
  // spectra are combined as a + i b. Both are therefore zeroed.
  EXPECT_TRUE(has(two,
                  "float ay = c1 == 0 ? (float)0 : (float)ta.y, by = c1 == 0 ? (float)0 : "
                  "(float)tb.y;"));
  EXPECT_TRUE(has(two, "if (row1 < nrows) out[row1 * 15 + tid + "));
  EXPECT_TRUE(has(two, "= (__half)(-("));
}

TEST(RealRegisterFftKernel, Contracts) {
  // The expected launch values; shared is in bytes. A transform takes n / ept threads, and the
  // block runs `rows` such transforms side by side, so threads is n / ept * rows. Two-row mode
  // doubles rows_per_block but not the threads.
  struct Row {
    RealRegisterFftShape s;
    bool inverse;
    unsigned threads, rows_per_block, shared;
  };
  // The last case works out as 15 / 15 = 1 thread per transform and 1 * 16 + 32 = 48 reals, more
  // than the 30 that 15 complex points need. Three transforms give 3 threads, 6 rows and 3 * 48
  // doubles.
  const Row rows[] = {
      // 512 + 64 + 32 = 608 < 1024: the forward area holds the 512 complex points.
      {real_shape(512, {8, 8, 8}, Precision::kFloat, 8, false), false, 64, 1, 1024 * 4},
      {real_shape(512, {8, 8, 8}, Precision::kFloat, 8, false), true, 64, 1, 608 * 4},
      // T = 3, ept 6: 3 * 7 + 32 = 53, made even.
      {real_shape(18, {6, 3}, Precision::kDouble, 6, false, 2), true, 6, 2, 2 * 54 * 8},
      {real_shape(15, {3, 5}, Precision::kDouble, 15, true, 3), false, 3, 6, 3 * 48 * 8},
  };
  for (const Row& r : rows) {
    const GeneratedKernel k = r.inverse ? gen_irfft_register_kernel(r.s, cuda_backend())
                                        : gen_rfft_register_kernel(r.s, cuda_backend());
    EXPECT_EQ(k.launch.entry, r.inverse ? "wispen_irfft" : "wispen_rfft");
    EXPECT_EQ(k.launch.block, r.threads) << r.s.key(r.inverse);
    EXPECT_EQ(k.launch.rows_per_block, r.rows_per_block) << r.s.key(r.inverse);
    EXPECT_EQ(k.launch.shared_bytes, r.shared) << r.s.key(r.inverse);
    EXPECT_EQ(k.launch.params,
              (std::vector<std::string>{r.inverse ? "X" : "x", "out", "tw", "nrows"}));
    // The bound compiled into the source has to agree with the block size the launch uses.
    EXPECT_TRUE(has(k.source, format_template("__launch_bounds__($) wispen_", r.threads)));
  }
  // rfind from position 0 can match only at the start of the string, so a result of 0 means the
  // key has this prefix.
  EXPECT_EQ(real_shape(15, {3, 5}, Precision::kDouble, 15, true).key(false).rfind("crfftregs_", 0),
            0u);
  EXPECT_EQ(real_shape(15, {3, 5}, Precision::kDouble, 15, true).key(true).rfind("cirfftregs_", 0),
            0u);
}

TEST(RealRegisterFftKernel, RefusesShapesItCannotCompute) {
  const RealRegisterFftShape bad[] = {
      real_shape(16, {4, 4}, Precision::kHalf, 4, false),  // half storage comes through io_full
      real_shape(16, {4, 4}, Precision::kFloat, 4, true),  // two rows of an even length
      real_shape(16, {4, 4}, Precision::kFloat, 4, false, 0),
      real_shape(16, {4, 2}, Precision::kFloat, 4, false),  // radices multiply to 8
      real_shape(15, {3, 5}, Precision::kFloat, 5, true),   // 3 does not divide ept
  };
  // Building a shape checks nothing; the refusal comes from the generators, and both directions
  // must refuse the same shapes.
  for (const RealRegisterFftShape& s : bad) {
    EXPECT_THROW(gen_rfft_register_kernel(s, cuda_backend()), std::logic_error) << s.key(false);
    EXPECT_THROW(gen_irfft_register_kernel(s, cuda_backend()), std::logic_error) << s.key(true);
  }
}

TEST(RealRegisterFftKernel, KeysAreInjectiveAndTextsRepeat) {
  // The set drops duplicates while count does not, so the sizes agree only if all 2 * 2 * 2 * 3 *
  // 2 = 48 keys differ. The shapes include the same radices in two orders, which must not share a
  // key.
  std::set<std::string> keys;
  int count = 0;
  for (Precision p : {Precision::kFloat, Precision::kDouble}) {
    for (int rows : {1, 2}) {
      for (bool io_full : {false, true}) {
        for (const RealRegisterFftShape& s :
             {real_shape(15, {3, 5}, p, 15, true, rows, io_full),
              real_shape(15, {3, 5}, p, 15, false, rows, io_full),
              real_shape(15, {5, 3}, p, 15, false, rows, io_full)}) {
          for (bool inverse : {false, true}) {
            keys.insert(s.key(inverse));
            ++count;
          }
          EXPECT_EQ(gen_rfft_register_kernel(s, cuda_backend()).source,
                    gen_rfft_register_kernel(s, cuda_backend()).source);
        }
      }
    }
  }
  EXPECT_EQ(keys.size(), static_cast<std::size_t>(count));
}

// The forward kernel on random real rows against rfft_batch_f64 of the stored rows.
std::string run_forward(const RealRegisterFftShape& s, const GeneratedKernel& k, std::int64_t nrows,
                        int device, std::uint32_t seed) {
  // Returns an empty string on success and otherwise a description with the shape's key, so
  // callers compare with "" and get the cause in the failure output.
  const Precision storage = s.io_full ? s.precision : Precision::kHalf;
  const int N = s.real_length();
  const std::size_t count = static_cast<std::size_t>(N) * nrows;
  std::vector<double> x = test::random_real(count, seed);
  const std::vector<unsigned char> in = test::pack_real(x, storage);
  std::vector<std::complex<double>> ref(static_cast<std::size_t>(s.bins()) * nrows);
  rfft_batch_f64(x.data(), ref.data(), nrows, N);
  // The output length is counted in real scalars, two per complex bin.
  const test::RunOutput out =
      test::run_rows(device, k, nrows, in, 2 * ref.size(), storage, s.precision, N);
  const double err = test::relative_error(out.values, test::interleave(ref));
  std::string problems;
  // Written as a negated <= so that a NaN error counts as a failure; err > tolerance would let it
  // pass.
  if (!(err <= test::tolerance(s.precision, storage))) problems += "error " + std::to_string(err);
  if (!out.sentinel_kept) problems += " wrote past the last row";
  return problems.empty() ? problems
                          : s.key(false) + " nrows " + std::to_string(nrows) + ": " + problems;
}

// Random half spectra, stored; the imaginary parts of the bins a real inverse ignores are set
// to `real_bin_imag` (NaN-free garbage) after drawing.
std::vector<unsigned char> spectra(const RealRegisterFftShape& s, std::int64_t nrows,
                                   std::uint32_t seed, double real_bin_imag) {
  const Precision storage = s.io_full ? s.precision : Precision::kHalf;
  std::vector<std::complex<double>> X =
      test::random_complex(static_cast<std::size_t>(s.bins()) * nrows, seed);
  for (std::int64_t r = 0; r < nrows; ++r) {
    X[r * s.bins()].imag(real_bin_imag);
    // Only an even length has a real last bin, N / 2. For N = 9 the last of the 5 bins is bin 4,
    // an ordinary complex bin whose imaginary part matters and must stay as drawn.
    if (s.real_length() % 2 == 0) X[r * s.bins() + s.bins() - 1].imag(-real_bin_imag);
  }
  return test::pack_complex(X, storage);
}

std::string run_inverse(const RealRegisterFftShape& s, const GeneratedKernel& k, std::int64_t nrows,
                        int device, std::uint32_t seed) {
  const Precision storage = s.io_full ? s.precision : Precision::kHalf;
  const int N = s.real_length();
  const std::vector<unsigned char> in = spectra(s, nrows, seed, 0.75);
  // The reference starts from the stored bytes, read back, so that rounding the input to half
  // storage is not charged to the kernel as an error.
  const std::vector<std::complex<double>> X =
      test::unpack_complex(in, static_cast<std::size_t>(s.bins()) * nrows, storage);
  std::vector<double> ref(static_cast<std::size_t>(N) * nrows);
  irfft_batch_f64(X.data(), ref.data(), nrows, N);
  const test::RunOutput out =
      test::run_rows(device, k, nrows, in, ref.size(), storage, s.precision, N);
  // The error is the largest difference over the largest reference magnitude, taken across all
  // rows, so samples near zero are not judged by their own size. The tiny start value keeps the
  // division defined if the reference is all zeros.
  double err = 0.0, top = 1e-300;
  for (std::size_t i = 0; i < ref.size(); ++i) {
    err = std::max(err, std::abs(out.values[i] - ref[i]));
    top = std::max(top, std::abs(ref[i]));
  }
  std::string problems;
  if (!(err / top <= test::tolerance(s.precision, storage))) {
    problems += "error " + std::to_string(err / top);
  }
  if (!out.sentinel_kept) problems += " wrote past the last row";
  return problems.empty() ? problems
                          : s.key(true) + " nrows " + std::to_string(nrows) + ": " + problems;
}

using RealCandidate = test::RealRegisterFftCandidate;
using RealShapeClass = test::RealRegisterFftClass;
using RealVariant = test::RealRegisterFftVariant;

TEST(RealRegisterFftKernel, RunsMatchTheEngine) {
  if (!test::nvrtc_present()) GTEST_SKIP() << "no NVRTC";
  const std::uint32_t seed = test::run_seed();
  const std::vector<RealShapeClass> classes = test::real_register_fft_classes();
  const std::vector<RealVariant> kVariants = test::real_register_fft_variants();
  // A plain build visits each class once, because i runs over classes.size() consecutive values
  // modulo that size. A sanitizer build runs only the one class the seed selects.
  const std::size_t runs = test::kSanitizerBuild ? 1 : classes.size();
  for (std::size_t i = 0; i < runs; ++i) {
    const RealShapeClass& cls = classes[(seed + i) % classes.size()];
    // Dividing the seed by 7 here, and by 3 for the row count, lets these choices vary apart from
    // the class as the seed changes. Rows alternate between 1 and 2 from one i to the next.
    const RealCandidate& c = cls.candidates[(seed / 7 + i) % cls.candidates.size()];
    const RealVariant& v = kVariants[(seed + i) % kVariants.size()];
    const int rows = 1 + static_cast<int>((seed / 3 + i) % 2);
    const RealRegisterFftShape s =
        real_shape(c.n, c.radices, v.p, c.ept, c.two_rows, rows, v.io_full);
    SCOPED_TRACE(std::string(cls.name) + ", " + v.name);
    const int device = (seed + i) % 3 == 0 ? test::kDevice75 : test::kDevice86;
    const GeneratedKernel fwd = gen_rfft_register_kernel(s, cuda_backend());
    const GeneratedKernel inv = gen_irfft_register_kernel(s, cuda_backend());
    EXPECT_EQ(test::compile_problems(fwd.source), "");
    EXPECT_EQ(test::compile_problems(inv.source), "");
    // Rows one block handles. The counts below give a first block holding a single row, two full
    // blocks, and two full blocks followed by one with a single row. With rows = 2 in two-row mode
    // that is 1, 8 and 9, where row 8 has no partner.
    const int slot_rows = s.two_rows ? 2 * rows : rows;
    for (const std::int64_t nrows : {1, 2 * slot_rows, 2 * slot_rows + 1}) {
      EXPECT_EQ(run_forward(s, fwd, nrows, device, seed + static_cast<std::uint32_t>(i)), "");
      EXPECT_EQ(run_inverse(s, inv, nrows, device, seed + static_cast<std::uint32_t>(i)), "");
    }
  }
}

// Bins 0 and, for even lengths, N / 2 are real: whatever their imaginary parts hold, the
// inverse writes the same bytes.
TEST(RealRegisterFftKernel, InverseIgnoresTheImaginaryPartsOfRealBins) {
  if (!test::nvrtc_present()) GTEST_SKIP() << "no NVRTC";
  // The first shape has real length 24, so bins 0 and 12 carry the garbage. The second has odd
  // length 9, where only bin 0 does, and three rows leave its last row without a partner.
  for (const RealRegisterFftShape& s : {real_shape(12, {4, 3}, Precision::kDouble, 12, false),
                                        real_shape(9, {3, 3}, Precision::kFloat, 3, true)}) {
    const GeneratedKernel k = gen_irfft_register_kernel(s, cuda_backend());
    const int nrows = 3;
    const std::size_t count = static_cast<std::size_t>(s.real_length()) * nrows;
    std::vector<std::vector<double>> outs;
    for (const double garbage : {0.0, 1e3, -7.25}) {
      // The fixed seed 11 draws the same spectra each time, so the inputs differ only in the
      // imaginary parts under test.
      outs.push_back(test::run_rows(test::kDevice86, k, nrows, spectra(s, nrows, 11, garbage),
                                    count, s.precision, s.precision, s.real_length())
                         .values);
    }
    // Exact equality, without a tolerance: even a rounding-sized influence of the garbage must
    // fail.
    EXPECT_EQ(outs[0], outs[1]) << s.key(true);
    EXPECT_EQ(outs[0], outs[2]) << s.key(true);
  }
}

}  // namespace
}  // namespace wispen::codegen
