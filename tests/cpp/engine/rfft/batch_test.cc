// The batched real and inverse real FFT against FFTW's long-double real transform: every length
// from 1 to 1200 and a set of large, prime and prime-rich lengths (which between them take all
// five paths), one and many rows, both precisions; inverse of reference bins, round trips, the
// imaginary parts of bins 0 and n/2 that the inverse must ignore, the path table, the smallest
// lengths exactly, overlapping arrays and the short batches that run on the calling thread.
#include "engine/rfft/batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "common/parallel_loops.h"
#include "engine/base/table_cache.h"
#include "engine/fft/planned/plan.h"
#include "engine/fft/twiddles.h"
#include "engine/rfft_reference.h"

namespace wispen {
namespace {

using rfft_test::cld;

#ifdef WISPEN_SANITIZER_BUILD
constexpr int kSweepEnd = 300;
constexpr int kLargeLengths[] = {4099, 4201, 4159, 6783, 14858, 20014, 30030};
#else
constexpr int kSweepEnd = 1200;
constexpr int kLargeLengths[] = {
    4099,  4201,  4159,  6783,  10007,  14858,   20014,
    30030, 49152, 65536, 65537, 131074, 1 << 20, 3 * 5 * 7 * 11 * 13 * 16};
#endif

void forward(const double* in, std::complex<double>* out, std::int64_t rows, int n) {
  rfft_batch_f64(in, out, rows, n);
}
void forward(const float* in, std::complex<float>* out, std::int64_t rows, int n) {
  rfft_batch_f32(in, out, rows, n);
}
void inverse(const std::complex<double>* in, double* out, std::int64_t rows, int n) {
  irfft_batch_f64(in, out, rows, n);
}
void inverse(const std::complex<float>* in, float* out, std::int64_t rows, int n) {
  irfft_batch_f32(in, out, rows, n);
}

// Random rows of one length and their long-double bins, shared by both precisions.
struct RealReference {
  int n;
  std::int64_t rows;
  std::vector<float> x;
  std::vector<cld> bins;
};

RealReference make_real_reference(int n, std::int64_t rows) {
  RealReference ref{n, rows, rfft_test::random_reals(rows * n, 7u * n + 1), {}};
  ref.bins = rfft_test::reference_rfft(ref.x, rows, n);
  return ref;
}

// Forward against the reference bins, inverse of the reference bins against the rows, the
// round trip, and an inverse whose bins 0 and n/2 carry imaginary parts that must not matter.
// Returns a description of the first failure, empty when all hold.
template <class Real>
std::string check(const RealReference& ref, std::int64_t rows) {
  const int n = ref.n;
  const std::int64_t bins = n / 2 + 1;
  const double tol = rfft_test::tolerance<Real>();
  const std::vector<Real> x(ref.x.begin(), ref.x.begin() + rows * n);
  std::vector<std::complex<Real>> spectrum(rows * bins);
  forward(x.data(), spectrum.data(), rows, n);

  std::vector<std::complex<Real>> given(rows * bins), garbled(rows * bins);
  for (std::int64_t i = 0; i < rows * bins; ++i) {
    given[i] = {static_cast<Real>(ref.bins[i].real()), static_cast<Real>(ref.bins[i].imag())};
  }
  garbled = given;
  for (std::int64_t r = 0; r < rows; ++r) {
    garbled[r * bins].imag(Real(0.5) + r);
    if (n % 2 == 0) garbled[r * bins + n / 2].imag(Real(-2) - r);
  }
  std::vector<Real> back(rows * n), from_given(rows * n), from_garbled(rows * n);
  inverse(spectrum.data(), back.data(), rows, n);
  inverse(given.data(), from_given.data(), rows, n);
  inverse(garbled.data(), from_garbled.data(), rows, n);

  const std::string where = " n=" + std::to_string(n) + " rows=" + std::to_string(rows) +
                            " bits=" + std::to_string(8 * sizeof(Real));
  for (std::int64_t r = 0; r < rows; ++r) {
    const double errors[3] = {
        rfft_test::complex_error(spectrum.data() + r * bins, ref.bins.data() + r * bins, bins),
        rfft_test::real_error(from_given.data() + r * n, x.data() + r * n, n),
        rfft_test::real_error(back.data() + r * n, x.data() + r * n, n)};
    const char* names[3] = {"forward", "inverse", "round trip"};
    for (int i = 0; i < 3; ++i) {
      if (!(errors[i] < tol)) {
        return std::string(names[i]) + where + " row=" + std::to_string(r) +
               " error=" + std::to_string(errors[i]);
      }
    }
  }
  if (std::memcmp(from_given.data(), from_garbled.data(), back.size() * sizeof(Real)) != 0) {
    return "imaginary parts of bins 0 or n/2 changed the inverse," + where;
  }
  return {};
}

// Checks the lengths in parallel (the engine's loops then run inline in each task); the
// references are computed beforehand because FFTW's planner is single-threaded.
void check_rfft_lengths(const std::vector<int>& lengths, std::int64_t rows) {
  std::vector<RealReference> refs;
  for (int n : lengths) refs.push_back(make_real_reference(n, rows));
  std::vector<std::string> failures(refs.size());
  parallel_for_index(static_cast<int>(refs.size()), [&](int i) {
    for (std::int64_t r : {std::int64_t{1}, rows}) {
      for (const std::string& f : {check<double>(refs[i], r), check<float>(refs[i], r)}) {
        if (failures[i].empty()) failures[i] = f;
      }
    }
  });
  for (const std::string& f : failures) EXPECT_TRUE(f.empty()) << f;
}

TEST(RfftBatch, EveryLengthAgainstFftw) {
  constexpr int kGroup = 48;
  for (int first = 1; first <= kSweepEnd; first += kGroup) {
    std::vector<int> lengths;
    for (int n = first; n < first + kGroup && n <= kSweepEnd; ++n) lengths.push_back(n);
    check_rfft_lengths(lengths, 19);
  }
}

// From the calling thread, so the engine spreads the rows over the pool.
TEST(RfftBatch, LargeAndPrimeLengthsAgainstFftw) {
  for (int n : kLargeLengths) {
    const std::int64_t rows = n > 100000 ? 1 : 9;
    const RealReference ref = make_real_reference(n, rows);
    for (std::int64_t r : {std::int64_t{1}, rows}) {
      EXPECT_EQ(check<double>(ref, r), "");
      EXPECT_EQ(check<float>(ref, r), "");
    }
  }
}

// Each path with a row count that leaves a pair without its second row or a lane block part
// empty, including the 625-point pair route with one and with two rows.
TEST(RfftBatch, EveryPathWithAwkwardRowCounts) {
  const struct {
    int n;
    std::int64_t rows;
  } cases[] = {{64, 3},  {34, 1},   {34, 3},    {625, 1}, {625, 2}, {625, 5},   {1001, 3},
               {45, 1},  {45, 17},  {45, 35},   {30, 9},  {30, 33}, {17, 1},    {17, 21},
               {257, 3}, {257, 41}, {20014, 3}, {38, 9},  {38, 33}, {24, 1000}, {15, 999}};
  for (const auto& c : cases) {
    const RealReference ref = make_real_reference(c.n, c.rows);
    EXPECT_EQ(check<double>(ref, c.rows), "");
    EXPECT_EQ(check<float>(ref, c.rows), "");
  }
}

TEST(RfftBatch, PathTable) {
  const auto A = RfftPath::kHalfPlanned, B = RfftPath::kBluesteinPairs, C = RfftPath::kPlannedPairs,
             D = RfftPath::kMixedPairs, E = RfftPath::kMixedHalf, S = RfftPath::kDirect,
             R = RfftPath::kRaderPairs;
  const struct {
    int n;
    std::int64_t rows;
    RfftPath f64, f32;
  } cases[] = {
      {64, 1, A, A},       {1024, 7, A, A}, {34, 1, B, B},   {34, 4, B, B},     {34, 7, E, B},
      {34, 9, E, E},       {625, 1, C, C},  {625, 2, C, C},  {1001, 100, C, C}, {45, 100, D, D},
      {30, 100, S, S},     {1, 1, S, S},    {2, 1, S, S},    {17, 1, B, B},     {17, 7, D, B},
      {17, 9, D, D},       {257, 1, B, B},  {257, 11, D, B}, {257, 19, D, D},   {4201, 1000, R, R},
      {20014, 1000, B, B}, {1050, 3, A, A}, {15, 1, S, S},   {16, 1, S, S},     {33, 100, D, D},
      {38, 100, E, E},     {32, 1, A, A},   {4201, 1, R, R}, {65537, 3, R, R},  {4099, 1, B, B}};
  for (const auto& c : cases) {
    EXPECT_EQ(rfft_batch_path_f64(c.n, c.rows), c.f64) << "n=" << c.n << " rows=" << c.rows;
    EXPECT_EQ(rfft_batch_path_f32(c.n, c.rows), c.f32) << "n=" << c.n << " rows=" << c.rows;
  }
}

TEST(RfftBatch, ShortestLengthsExactly) {
  const double one = 0.625;
  std::complex<double> bin;
  rfft_batch_f64(&one, &bin, 1, 1);
  EXPECT_EQ(bin, std::complex<double>(0.625, 0));
  const std::complex<double> back_bin{1.5, 9.0};
  double sample = 0;
  irfft_batch_f64(&back_bin, &sample, 1, 1);
  EXPECT_EQ(sample, 1.5);

  const float pair[2] = {0.75f, -0.25f};
  std::complex<float> two[2];
  rfft_batch_f32(pair, two, 1, 2);
  EXPECT_EQ(two[0], std::complex<float>(0.5f, 0));
  EXPECT_EQ(two[1], std::complex<float>(1.0f, 0));
  two[0].imag(3.0f);
  two[1].imag(-4.0f);
  float samples[2];
  irfft_batch_f32(two, samples, 1, 2);
  EXPECT_EQ(samples[0], 0.75f);
  EXPECT_EQ(samples[1], -0.25f);
}

TEST(RfftBatch, ZeroRowsWriteNothing) {
  for (int n : {64, 45, 30, 625, 17}) {
    std::vector<std::complex<double>> out(4, {7, 7});
    std::vector<double> x(4, 1.0), back(4, 7.0);
    rfft_batch_f64(x.data(), out.data(), 0, n);
    irfft_batch_f64(out.data(), back.data(), 0, n);
    for (const auto& v : out) EXPECT_EQ(v, std::complex<double>(7, 7)) << "n=" << n;
    for (double v : back) EXPECT_EQ(v, 7.0) << "n=" << n;
  }
}

// Batches small enough to run on the calling thread, each call changing one thing the front end
// remembers from the call before (length, rows, direction, precision, a path of its own or
// another one), against the reference; check() alternates the directions itself. Each batch is
// checked twice: the second time its memo is filled, and a direct row or a half row of one
// kernel call runs from the entry function.
TEST(RfftBatch, ShortBatchesInTurnAgainstReference) {
  const struct {
    int n;
    std::int64_t rows;
    bool single;  // float only
  } cases[] = {{64, 1, false},  {128, 1, false}, {64, 1, true},   {64, 3, false},   {24, 1, false},
               {24, 1, true},   {32, 1, false},  {34, 1, false},  {32, 1, false},   {60, 2, false},
               {120, 1, false}, {45, 1, false},  {120, 1, true},  {2048, 1, false}, {16, 5, false},
               {48, 3, false},  {240, 1, false}, {1024, 2, true}, {512, 1, false},  {20, 7, true}};
  for (const auto& c : cases) {
    const RealReference ref = make_real_reference(c.n, c.rows);
    for (int call = 0; call < 2; ++call) {
      if (!c.single) {
        EXPECT_EQ(check<double>(ref, c.rows), "") << "call " << call;
      }
      EXPECT_EQ(check<float>(ref, c.rows), "") << "call " << call;
    }
  }
}

// A short batch runs the kernels of a long one in the same order: a row has the same bits on
// its own as inside a batch spread over the pool, also when it runs again from a filled memo.
TEST(RfftBatch, ShortRowGivesTheBitsOfTheRowInALongBatch) {
  auto compare = [](auto real, int n) {
    using Real = decltype(real);
    // Enough rows for several tasks.
    const std::int64_t rows = std::max(64, 65536 / n), bins = n / 2 + 1, last = rows - 1;
    const std::vector<float> data = rfft_test::random_reals(rows * n, 5u * n);
    const std::vector<Real> x(data.begin(), data.end());
    std::vector<std::complex<Real>> all(rows * bins), one(bins);
    std::vector<Real> back_all(rows * n), back_one(n);
    rfft_batch<Real>(x.data(), all.data(), rows, n);
    irfft_batch<Real>(all.data(), back_all.data(), rows, n);
    for (int call = 0; call < 2; ++call) {
      rfft_batch<Real>(x.data() + last * n, one.data(), 1, n);
      irfft_batch<Real>(all.data() + last * bins, back_one.data(), 1, n);
      EXPECT_EQ(0, std::memcmp(one.data(), all.data() + last * bins, bins * sizeof(one[0])))
          << "forward n=" << n << " bits=" << 8 * sizeof(Real) << " call " << call;
      EXPECT_EQ(0, std::memcmp(back_one.data(), back_all.data() + last * n, n * sizeof(Real)))
          << "inverse n=" << n << " bits=" << 8 * sizeof(Real) << " call " << call;
    }
  };
  for (int n : {16, 24, 30, 32, 48, 60, 64, 120, 240, 256, 512, 1024, 2048}) {
    compare(double{}, n);
    compare(float{}, n);
  }
}

// A thread that repeats one short batch keeps its tables from call to call, also when the
// table caches have since dropped them and the thread has asked them for others.
TEST(RfftBatch, ShortBatchOutlivesItsTablesInTheCache) {
  constexpr int n = 64;
  const std::vector<float> data = rfft_test::random_reals(n, 3);
  const std::vector<double> x(data.begin(), data.end());
  std::vector<std::complex<double>> first(n / 2 + 1), again(n / 2 + 1);
  std::vector<double> back_first(n), back_again(n);
  rfft_batch_f64(x.data(), first.data(), 1, n);
  irfft_batch_f64(first.data(), back_first.data(), 1, n);
  const std::size_t saved = table_cache_budget();
  set_table_cache_budget(0);
  for (int m : {16, 64, 128, 256, 512}) {
    fft_plan<double>(m, false);
    fft_plan<double>(m, true);
    twiddle_table(2 * m);
    rfft_twiddles<double>(2 * m);
  }
  rfft_batch_f64(x.data(), again.data(), 1, n);
  irfft_batch_f64(first.data(), back_again.data(), 1, n);
  set_table_cache_budget(saved);
  EXPECT_EQ(again, first);
  EXPECT_EQ(back_again, back_first);
}

// Input and output in one array: the input is copied before the output is written, also when
// the call before filled the memo of a short batch with the same length and rows.
TEST(RfftBatch, OverlappingArrays) {
  for (int n : {64, 45, 30, 625, 34, 32, 120, 16}) {
    const std::int64_t rows = 5, bins = n / 2 + 1;
    const std::vector<float> data = rfft_test::random_reals(rows * n, 99);
    const std::vector<double> x(data.begin(), data.end());
    std::vector<std::complex<double>> want(rows * bins);
    rfft_batch_f64(x.data(), want.data(), rows, n);
    std::vector<std::complex<double>> shared(rows * bins);
    std::memcpy(static_cast<void*>(shared.data()), x.data(), x.size() * sizeof(double));
    rfft_batch_f64(reinterpret_cast<const double*>(shared.data()), shared.data(), rows, n);
    EXPECT_EQ(0, std::memcmp(shared.data(), want.data(), want.size() * sizeof(want[0])))
        << "forward n=" << n;

    std::vector<double> back(rows * n);
    irfft_batch_f64(want.data(), back.data(), rows, n);
    irfft_batch_f64(shared.data(), reinterpret_cast<double*>(shared.data()), rows, n);
    EXPECT_EQ(0, std::memcmp(shared.data(), back.data(), back.size() * sizeof(double)))
        << "inverse n=" << n;
  }
}

}  // namespace
}  // namespace wispen
