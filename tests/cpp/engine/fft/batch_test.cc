// The batched complex FFT: the path table, every length from 1 to 1200 and a set of primes and
// prime-rich lengths against FFTW's long-double build (1, 9 and many rows, both directions and
// precisions), large batches with streaming stores on misaligned rows (also the streamed rows of
// planned batches), and aliased and overlapping arrays.

#include "engine/fft/batch.h"

#include <gtest/gtest.h>

#include "common/thread_setting_guard.h"
#include "engine/base/table_cache.h"
#include "engine/fft/planned/plan.h"
#include "engine/lane_reference.h"
#include "engine/simd/lanes.h"

namespace wispen {
namespace {

using test::cld;

TEST(FftBatch, PathTable) {
  const auto B = FftPath::kBluestein, P = FftPath::kPlanned, G = FftPath::kGeneric,
             D = FftPath::kDirect, R = FftPath::kRaderRows;
  struct Case {
    int n;
    int64_t rows;
    FftPath f64, f32;
  };
  const Case cases[] = {
      {1, 1, D, D},        {1, 1000, D, D},  {15, 7, D, D},     {16, 1, P, P},   {17, 2, D, D},
      {17, 3, D, D},       {17, 5, G, D},    {97, 3, G, R},     {97, 2, R, R},   {257, 5, G, R},
      {257, 9, G, G},      {509, 100, B, B}, {4201, 100, R, R}, {1001, 1, P, P}, {495, 100, G, G},
      {1023, 4, B, B},     {1023, 5, G, B},  {1023, 9, G, G},   {4096, 1, P, P}, {4051, 9, G, G},
      {65537, 1000, R, R}, {34, 1, B, B},    {34, 3, G, B},     {21, 9, G, G},   {31, 4, D, D},
      {31, 5, G, D},       {31, 9, G, G},    {37, 2, R, R},     {37, 3, G, R},   {37, 5, G, G},
      {33, 1, G, G},       {4201, 1, R, R},  {4099, 100, B, B}, {4051, 1, R, B}, {163, 1, R, B},
      {1009, 4, R, R},     {1009, 5, G, R}};
  for (const Case& c : cases) {
    EXPECT_EQ(fft_batch_path_f64(c.n, c.rows), c.f64) << "n=" << c.n << " rows=" << c.rows;
    EXPECT_EQ(fft_batch_path_f32(c.n, c.rows), c.f32) << "n=" << c.n << " rows=" << c.rows;
  }
}

void batch(const std::complex<double>* in, std::complex<double>* out, int64_t rows, int n,
           bool inverse) {
  fft_batch_f64(in, out, rows, n, inverse);
}
void batch(const std::complex<float>* in, std::complex<float>* out, int64_t rows, int n,
           bool inverse) {
  fft_batch_f32(in, out, rows, n, inverse);
}

// Rows of float-representable data and their long-double transforms, shared by both
// precisions and all row counts of one length.
struct ComplexReference {
  int n = 0;
  int rows = 0;
  std::vector<std::complex<float>> data;
  std::vector<cld> forward, inverse;  // inverse already scaled by 1/n
};

ComplexReference make_complex_reference(int n, int rows) {
  ComplexReference ref{n, rows, test::random_rows<float>(int64_t(rows) * n, n), {}, {}};
  auto wide = test::widen(ref.data.data(), ref.data.size());
  ref.forward = test::fftw_dft_rows(wide, rows, n, -1);
  ref.inverse = test::fftw_dft_rows(wide, rows, n, 1);
  for (auto& v : ref.inverse) v /= static_cast<long double>(n);
  return ref;
}

template <class Real>
void check_against(const ComplexReference& ref, const std::vector<int>& row_counts) {
  std::vector<std::complex<Real>> in(ref.data.begin(), ref.data.end());
  const int n = ref.n;
  for (bool inverse : {false, true}) {
    const auto& want = inverse ? ref.inverse : ref.forward;
    for (int rows : row_counts) {
      std::vector<std::complex<Real>> out(int64_t(rows) * n);
      batch(in.data(), out.data(), rows, n, inverse);
      for (int r = 0; r < rows; ++r) {
        std::vector<cld> row(want.begin() + int64_t(r) * n, want.begin() + int64_t(r + 1) * n);
        ASSERT_LT(test::relative_error(out.data() + int64_t(r) * n, row), test::tolerance<Real>())
            << "n=" << n << " rows=" << rows << " row=" << r << " inverse=" << inverse
            << " precision=" << sizeof(Real) * 8;
      }
    }
  }
}

// The sweeps run two threads: enough to run every batch
// on the pool, without idle workers spinning against the checking thread on a small machine.
void sweep(const std::vector<int>& lengths, int many) {
  testing::ThreadSettingGuard threads(2);
  for (int n : lengths) {
    const ComplexReference ref = make_complex_reference(n, many);
    const std::vector<int> row_counts =
        many > 9 ? std::vector<int>{1, 9, many} : std::vector<int>{1, many};
    check_against<double>(ref, row_counts);
    check_against<float>(ref, row_counts);
  }
}

TEST(FftBatch, EveryLengthUpTo1200) {
  std::vector<int> lengths;
  const int step = test::kLightSweep ? 7 : 1;
  for (int n = 1; n <= 1200; n += (n < 64 ? 1 : step)) lengths.push_back(n);
  sweep(lengths, 17);
}

TEST(FftBatch, PrimesAndPrimeRichLengths) {
  sweep({17, 31, 47, 61, 97, 257, 4093, 4201, 4159, 1023, 141, 272, 76, 4051, 2 * 47 * 3,
         17 * 17 * 4},
        33);
  sweep({65537}, test::kLightSweep ? 3 : 11);
}

// Large batches on rows that start one element past an aligned allocation: rows equal the same
// rows transformed in a small batch, and an in-place run gives the same output. Length 21 takes the
// generic path, whose scatter streams above 24 MiB of data; length 15 takes the direct path.
template <class Real>
void large_batch(int n, int64_t rows, bool streams) {
  std::vector<std::complex<Real>> storage(rows * n + 1);
  std::complex<Real>* in = storage.data() + 1;
  auto data = test::random_rows<Real>(rows * n, n);
  std::copy(data.begin(), data.end(), in);
  std::vector<std::complex<Real>> out_storage(rows * n + 1);
  std::complex<Real>* out = out_storage.data() + 1;
  for (bool inverse : {false, true}) {
    batch(in, out, rows, n, inverse);
    if (streams) {
      EXPECT_TRUE(large_transform_flag.load());
    }
    // Nine rows take the large batch's path in both precisions (fewer may go direct).
    constexpr int64_t kFew = 9;
    for (int64_t r = 0; r < rows; r += 997) {
      const int64_t first = std::min(r, rows - kFew);
      std::vector<std::complex<Real>> few(kFew * n);
      batch(in + first * n, few.data(), kFew, n, inverse);
      const auto row = few.begin() + (r - first) * n;
      ASSERT_TRUE(std::equal(row, row + n, out + r * n)) << "n=" << n << " row " << r;
    }
  }
  batch(in, in, rows, n, true);
  EXPECT_TRUE(std::equal(in, in + rows * n, out)) << "n=" << n;
}

TEST(FftBatch, LargeBatchOfOddRows) {
  // 21 · 16 · 74899 and 21 · 8 · 149797 bytes are just above 25165824.
  large_batch<double>(21, 74899, true);
  large_batch<float>(21, 149797, true);
  large_batch<double>(15, 40000, false);
  large_batch<float>(15, 40000, false);
  std::vector<std::complex<double>> in(74898 * 21), out(in.size());
  fft_batch_f64(in.data(), out.data(), 74898, 21, false);
  EXPECT_FALSE(large_transform_flag.load());  // 25165728 bytes: not above the threshold
}

// Rows of batches taken to lie beyond the last-level cache are transformed in the scratch and
// streamed out: the bits of the direct rows, on output rows that start off a cache line (the
// copy's head and tail) and in place, on the pool, in both precisions and directions.
template <class Real>
void streamed_rows_give_direct_bits(int n, int64_t rows) {
  testing::ThreadSettingGuard threads(3);
  auto data = test::random_rows<Real>(rows * n, n);
  for (bool inverse : {false, true}) {
    set_far_batch_bytes_for_tests(0);  // no cache: never streamed
    std::vector<std::complex<Real>> direct(data.size());
    batch(data.data(), direct.data(), rows, n, inverse);
    set_far_batch_bytes_for_tests(1);  // every such batch fills the cache
    std::vector<std::complex<Real>> storage(data.size() + 1);
    batch(data.data(), storage.data() + 1, rows, n, inverse);
    EXPECT_TRUE(std::equal(direct.begin(), direct.end(), storage.begin() + 1))
        << "n=" << n << " inverse=" << inverse << " precision=" << sizeof(Real) * 8;
    auto same = data;
    batch(same.data(), same.data(), rows, n, inverse);
    EXPECT_EQ(same, direct) << "in place n=" << n << " inverse=" << inverse;
    set_far_batch_bytes_for_tests(-1);
  }
}

TEST(FftBatch, StreamedRowsOfLargeBatchesGiveTheDirectBits) {
  for (int n : {256, 480, 1000, 1024}) streamed_rows_give_direct_bits<double>(n, 37);
  for (int n : {512, 960, 2048}) streamed_rows_give_direct_bits<float>(n, 37);
}

// In place on every path, and arrays that overlap by part of a row set.
TEST(FftBatch, AliasedAndOverlappingArrays) {
  const std::pair<int, int64_t> cases[] = {{16, 3}, {1000, 3}, {15, 5}, {17, 9},
                                           {97, 1}, {4201, 2}, {1, 3}};
  for (auto [n, rows] : cases) {
    for (bool inverse : {false, true}) {
      auto data = test::random_rows<double>(rows * n, n);
      std::vector<std::complex<double>> want(data.size());
      fft_batch_f64(data.data(), want.data(), rows, n, inverse);
      auto same = data;
      fft_batch_f64(same.data(), same.data(), rows, n, inverse);
      EXPECT_EQ(same, want) << "in place n=" << n << " rows=" << rows;
      std::vector<std::complex<double>> shifted(data.size() + n);
      std::copy(data.begin(), data.end(), shifted.begin());
      fft_batch_f64(shifted.data(), shifted.data() + n, rows, n, inverse);
      EXPECT_TRUE(std::equal(want.begin(), want.end(), shifted.begin() + n))
          << "overlap n=" << n << " rows=" << rows;
      auto single = std::vector<std::complex<float>>(data.begin(), data.end());
      std::vector<std::complex<float>> single_want(single.size());
      fft_batch_f32(single.data(), single_want.data(), rows, n, inverse);
      fft_batch_f32(single.data(), single.data(), rows, n, inverse);
      EXPECT_EQ(single, single_want) << "float in place n=" << n;
    }
  }
}

// Batches small enough to run as one task on the calling thread, each call changing one thing
// the front end remembers from the call before (length, rows, direction, precision, in place,
// a path other than the planned one), against FFTW's long-double transform. Each batch runs
// twice: the second call finds the front end's memo filled by the first (for the lengths whose
// row is one kernel call, fft_batch runs that kernel itself then).
TEST(FftBatch, ShortBatchesInTurnAgainstReference) {
  struct Case {
    int n;
    int rows;
    bool inverse, in_place;
  };
  const Case cases[] = {{16, 1, false, false},  {16, 1, true, false},  {16, 3, true, false},
                        {16, 3, true, true},    {64, 1, true, true},   {21, 1, true, true},
                        {21, 9, true, true},    {64, 1, false, false}, {2048, 1, false, false},
                        {60, 34, false, false}, {60, 1, false, false}, {24, 5, true, false},
                        {30, 2, false, false},  {120, 1, true, false}, {512, 4, false, false},
                        {512, 1, true, true},   {1024, 2, true, false}};
  for (const Case& c : cases) {
    const ComplexReference ref = make_complex_reference(c.n, c.rows);
    const auto& want = c.inverse ? ref.inverse : ref.forward;
    auto check = [&](auto real) {
      using Real = decltype(real);
      for (int call = 0; call < 2; ++call) {
        std::vector<std::complex<Real>> in(ref.data.begin(), ref.data.end()), out(in.size());
        batch(in.data(), c.in_place ? in.data() : out.data(), c.rows, c.n, c.inverse);
        EXPECT_LT(test::relative_error(c.in_place ? in.data() : out.data(), want),
                  test::tolerance<Real>())
            << "n=" << c.n << " rows=" << c.rows << " inverse=" << c.inverse
            << " in place=" << c.in_place << " precision=" << sizeof(Real) * 8 << " call " << call;
      }
    };
    check(double{});
    check(float{});
  }
}

// A thread that repeats one short batch keeps its plan from call to call, also when the table
// caches have since dropped it and the thread has asked them for other plans.
TEST(FftBatch, ShortBatchOutlivesItsPlanInTheCache) {
  const auto data = test::random_rows<double>(16, 5);
  std::vector<std::complex<double>> first(16), again(16);
  fft_batch_f64(data.data(), first.data(), 1, 16, false);
  const std::size_t saved = table_cache_budget();
  set_table_cache_budget(0);
  for (int n : {32, 64, 128, 256, 512}) fft_plan<double>(n, false);
  fft_batch_f64(data.data(), again.data(), 1, 16, false);
  set_table_cache_budget(saved);
  EXPECT_EQ(again, first);
}

TEST(FftBatch, NoRowsWritesNothing) {
  std::vector<std::complex<double>> in(8, 1.0), out(8, 3.0);
  fft_batch_f64(in.data(), out.data(), 0, 8, false);
  EXPECT_EQ(out, std::vector<std::complex<double>>(8, 3.0));
}

}  // namespace
}  // namespace wispen
