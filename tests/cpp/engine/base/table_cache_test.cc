// The byte-bounded table caches: what they hold stays within the budget, the least recently
// used entries go first, a value still held outlives its eviction, and the transforms give the
// same bytes under a tight budget as under the default one, also from several threads at once
// while entries are evicted under them.
#include "engine/base/table_cache.h"

#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "engine/fft/batch.h"
#include "engine/fft_reference.h"
#include "engine/rfft/batch.h"

namespace wispen {
namespace {

// Restores the default budget when a test ends, whatever it did.
struct BudgetGuard {
  explicit BudgetGuard(std::size_t bytes) : saved(table_cache_budget()) {
    set_table_cache_budget(bytes);
  }
  ~BudgetGuard() { set_table_cache_budget(saved); }
  std::size_t saved;
};

// A cache of this test's own: key k holds 1000 doubles of value k, and builds are counted.
using Block = std::vector<double>;
TableCache<int, Block>& block_cache() {
  static auto* cache = new TableCache<int, Block>([](const Block& b) { return vector_bytes(b); });
  return *cache;
}
int builds = 0;
const Block* block(int key) {
  thread_local LastHit<int, Block> ring;
  return cached_lookup(block_cache(), ring, key, [&] {
    ++builds;
    return std::make_unique<Block>(1000, double(key));
  });
}

TEST(TableCache, HoldsAtMostTheBudgetAndEvictsTheLeastRecentlyUsed) {
  BudgetGuard guard(0);               // empties every map, so that only this test's blocks compete
  set_table_cache_budget(10 * 8300);  // room for ten blocks
  builds = 0;
  for (int key = 0; key < 100; ++key) {
    EXPECT_EQ((*block(key))[999], double(key));
    EXPECT_LE(table_cache_bytes(), table_cache_budget()) << "key " << key;
  }
  EXPECT_EQ(builds, 100);
  // Keys 96..99 are the thread's ring; 90..95 are still in the map, the oldest ones are gone.
  builds = 0;
  for (int key = 99; key >= 90; --key) EXPECT_EQ((*block(key))[0], double(key));
  EXPECT_EQ(builds, 0);
  EXPECT_EQ((*block(0))[0], 0.0);
  EXPECT_EQ(builds, 1);
}

TEST(TableCache, HeldValueOutlivesItsEviction) {
  BudgetGuard guard(0);  // every entry is dropped from its map as soon as it is added
  TablePins pins;
  const Block* held = nullptr;
  {
    PinCapture capture(pins);
    held = block(12345);
  }
  ASSERT_EQ(pins.size(), 1u);
  EXPECT_EQ(table_cache_bytes(), 0u);
  for (int key = 0; key < 2 * kPinsPerThread; ++key) block(key);  // the ring lets go of it
  // Still readable (the sanitizer build would report a use after free) and unchanged.
  for (double v : *held) ASSERT_EQ(v, 12345.0);
  builds = 0;
  EXPECT_NE(block(12345), nullptr);
  EXPECT_EQ(builds, 1);  // a new copy: the held one is no longer in the map
}

// Lengths that reach every cached table: planned plans, Bluestein plans and their padded plans,
// the generic path's root tables and lane Rader plans, whole-row Rader plans, and the real
// transforms' twiddles and per-thread table memos.
constexpr std::int32_t kComplexLengths[] = {1000, 4099, 969, 1155, 1234, 4097, 2310, 12289, 3000};
// One real length per path (in this order: Rader pairs, Bluestein pairs, mixed pairs, mixed
// half, half planned, planned pairs), so that each per-thread memo meets its length again in
// the next round after its tables have been evicted.
constexpr std::int32_t kRealLengths[] = {12289, 4099, 969, 1938, 2000, 1155};

struct AllOutputs {
  std::vector<std::vector<std::complex<double>>> complex64;
  std::vector<std::vector<std::complex<float>>> complex32;
  std::vector<std::vector<std::complex<double>>> real64;
};

constexpr int kRows = 9;  // enough rows for the generic path of 969

std::vector<std::complex<double>> complex_input(std::int32_t n) {
  return testing::to_precision<double>(testing::random_row(kRows * n, n));
}

AllOutputs run_all() {
  AllOutputs out;
  for (std::int32_t n : kComplexLengths) {
    const auto x = complex_input(n);
    std::vector<std::complex<double>> y(x.size());
    fft_batch_f64(x.data(), y.data(), kRows, n, false);
    out.complex64.push_back(y);
    std::vector<std::complex<float>> xf(x.begin(), x.end()), yf(x.size());
    fft_batch_f32(xf.data(), yf.data(), kRows, n, true);
    out.complex32.push_back(yf);
  }
  for (std::int32_t n : kRealLengths) {
    std::vector<double> x(kRows * n);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = double((i * 7919) % 1000) / 1000 - 0.5;
    std::vector<std::complex<double>> y(kRows * (n / 2 + 1));
    rfft_batch_f64(x.data(), y.data(), kRows, n);
    out.real64.push_back(y);
  }
  return out;
}

void expect_same(const AllOutputs& a, const AllOutputs& b) {
  EXPECT_TRUE(a.complex64 == b.complex64);
  EXPECT_TRUE(a.complex32 == b.complex32);
  EXPECT_TRUE(a.real64 == b.real64);
}

TEST(TableCache, TransformsUnderATightBudgetAreUnchangedAndStayWithinIt) {
  const RfftPath real_paths[] = {RfftPath::kRaderPairs,  RfftPath::kBluesteinPairs,
                                 RfftPath::kMixedPairs,  RfftPath::kMixedHalf,
                                 RfftPath::kHalfPlanned, RfftPath::kPlannedPairs};
  for (std::size_t i = 0; i < std::size(kRealLengths); ++i) {
    EXPECT_EQ(rfft_batch_path_f64(kRealLengths[i], kRows), real_paths[i]) << kRealLengths[i];
  }
  EXPECT_EQ(fft_batch_path_f64(969, kRows), FftPath::kGeneric);
  const AllOutputs reference = run_all();
  // The reference itself against FFTW's long-double transform.
  for (std::size_t i = 0; i < std::size(kComplexLengths); ++i) {
    const std::int32_t n = kComplexLengths[i];
    const auto x = testing::random_row(kRows * n, n);
    for (int r = 0; r < kRows; ++r) {
      const std::vector<testing::LComplex> row(x.begin() + r * n, x.begin() + (r + 1) * n);
      EXPECT_LT(testing::relative_error(reference.complex64[i].data() + r * n,
                                        testing::reference_dft(row, false)),
                testing::tolerance<double>())
          << "n " << n;
    }
  }
  const std::size_t budget = std::size_t{1} << 20;
  BudgetGuard guard(budget);
  EXPECT_LE(table_cache_bytes(), budget);
  for (int round = 0; round < 2; ++round) {
    expect_same(run_all(), reference);
    EXPECT_LE(table_cache_bytes(), budget);
  }
}

TEST(TableCache, ConcurrentTransformsWhileEvictingAreUnchanged) {
  const AllOutputs reference = run_all();
  BudgetGuard guard(std::size_t{1} << 20);
  std::vector<std::thread> threads;
  std::vector<AllOutputs> results(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 2; ++round) results[t] = run_all();
    });
  }
  for (auto& thread : threads) thread.join();
  for (const AllOutputs& result : results) expect_same(result, reference);
}

}  // namespace
}  // namespace wispen
