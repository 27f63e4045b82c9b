// Table caches on the stand-in driver: one upload per key and device, nothing stored on failure,
// the array tables' checks, and the hashes and half conversion that feed the keys.
#include "cuda_like/tables.h"

#include <gtest/gtest.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "cuda_like/ops/window_tables.h"
#include "pool_fixture.h"

namespace wispen::test {
namespace {

using TablesTest = DriverTest;

// The expected copy counts are running totals within the test: two requests on device 0 make one
// copy, and the first request on device 1 makes the second.
TEST_F(TablesTest, NamedTableUploadsOncePerKeyAndDevice) {
  const std::vector<double> data{1.0, 2.0, 3.0};
  // The size is in bytes: three doubles of 8 bytes make 24.
  const devptr_t a = named_device_table("named_once", data.data(), 24);
  const devptr_t b = named_device_table("named_once", data.data(), 24);
  EXPECT_EQ(a, b);
  EXPECT_EQ(calls("cuMemcpyHtoD_v2"), 1);
  ensure_device(1);
  const devptr_t on1 = named_device_table("named_once", data.data(), 24);
  EXPECT_NE(on1, a);  // device 1 gets its own copy
  EXPECT_EQ(calls("cuMemcpyHtoD_v2"), 2);
  EXPECT_EQ(read_back<double>(on1, 3), data);
  // Going back to device 0 must find the first address again, so the entry made for device 1 sits
  // beside the older one instead of replacing it.
  ensure_device(0);
  EXPECT_EQ(named_device_table("named_once", data.data(), 24), a);
}

TEST_F(TablesTest, FailedNamedUploadStoresNothingAndLeaksNothing) {
  const float data[4] = {1, 2, 3, 4};
  // The failure is used up by a single copy, which is why the second request further down can
  // succeed with the same name and data.
  standin().fail("cuMemcpyHtoD_v2", 1, 0, 1);
  const std::size_t live = live_device_blocks();
  try {
    named_device_table("named_fails", data, sizeof data);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    // The whole message is compared, including the position in front of the failing expression, so
    // moving that statement in the tables source means updating this string.
    EXPECT_EQ(what_of(e), "src/cuda_like/tables:61: memcpyHtoD(p, data, bytes) failed: ");
  }
  EXPECT_EQ(live_device_blocks(), live + 1);  // the block is cached in the pool, not lent
  const long allocs = calls("cuMemAlloc_v2");
  const devptr_t p = named_device_table("named_fails", data, sizeof data);  // tries again
  EXPECT_EQ(calls("cuMemAlloc_v2"), allocs);                                // with the pooled block
  EXPECT_EQ(read_back<float>(p, 4), std::vector<float>(data, data + 4));
}

// The counter follows every builder run: two throwing runs bring it to 2, the first good build to
// 3, and the build whose synchronisation fails to 4. Cache hits leave it alone.
TEST_F(TablesTest, KeyedTableBuildsOnceAndStoresNothingWhenTheBuilderThrows) {
  int built = 0;
  const std::uint64_t key = 0x1234'5678'9abc'def0ull;
  // The return type must be spelled out: a lambda that only throws would deduce void and could not
  // be stored as a builder returning a device address.
  const TableBuilder throwing = [&]() -> devptr_t {
    ++built;
    throw std::invalid_argument("builder failed");
  };
  EXPECT_THROW(keyed_device_table(key, throwing), std::invalid_argument);
  EXPECT_THROW(keyed_device_table(key, throwing), std::invalid_argument);
  EXPECT_EQ(built, 2);  // nothing stored: the next request builds again

  const TableBuilder builder = [&] {
    ++built;
    const double one = 1.0;
    // The builder goes through the named cache under one fixed name, so a build for another key
    // returns the same address. The check on key + 2 below relies on this when it compares with a.
    return named_device_table("keyed_once", &one, sizeof one);
  };
  const devptr_t a = keyed_device_table(key, builder);
  EXPECT_EQ(keyed_device_table(key, builder), a);
  EXPECT_EQ(built, 3);
  // One synchronisation in total: the builders that threw never reached it, and the repeated
  // request was answered without one.
  EXPECT_EQ(calls("cuCtxSynchronize"), 1);
  // A new key is needed here, because a stored key would be answered from the cache and the empty
  // builder would never be called.
  EXPECT_THROW(keyed_device_table(key + 1, TableBuilder{}), std::bad_function_call);

  // A failing synchronisation after the build reports the line-99 error; the table is stored.
  standin().fail("cuCtxSynchronize", 1, 0, 1);
  try {
    keyed_device_table(key + 2, builder);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(what_of(e), "src/cuda_like/tables:99: deviceSynchronize() failed: ");
  }
  EXPECT_EQ(keyed_device_table(key + 2, builder), a);
  EXPECT_EQ(built, 4);
}

// Describes the vector as contiguous 8-byte floats by passing its own pointer, so the vector must
// stay alive and unresized while the result is in use.
HostArray host_array(const std::vector<double>& v) {
  return HostArray{v.data(), 'f', 8, v.size(), true};
}

TEST_F(TablesTest, ArrayTablesAreSeparatePerInstanceAndConvert) {
  // 0.5 and -1.25 are exact in float, while 3.0e-8 and 1/3 must be rounded, so the float read-back
  // below checks the narrowing as well as the copy.
  const std::vector<double> taps{0.5, -1.25, 3.0e-8, 1.0 / 3.0};
  const devptr_t f64 = array_device_table(ArrayTable::kCqtTapsF64, "plan_8_taps", host_array(taps));
  const devptr_t again =
      array_device_table(ArrayTable::kCqtTapsF64, "plan_8_taps", host_array(taps));
  const devptr_t other =
      array_device_table(ArrayTable::kChromaTapsF64, "plan_8_taps", host_array(taps));
  const devptr_t f32 = array_device_table(ArrayTable::kCqtTapsF32, "plan_8_taps", host_array(taps));
  EXPECT_EQ(f64, again);
  EXPECT_NE(f64, other);
  // Four requests, three copies: only the exact repeat is a hit. The CQT and chroma double tables
  // hold equal taps under an equal key and still get separate blocks.
  EXPECT_EQ(calls("cuMemcpyHtoD_v2"), 3);
  EXPECT_EQ(read_back<double>(f64, 4), taps);
  EXPECT_EQ(read_back<float>(f32, 4), (std::vector<float>(taps.begin(), taps.end())));

  // New taps under an old key are uploaded anew, never served stale.
  std::vector<double> changed = taps;
  // A single changed element, with key and length as before, is enough to require a new upload.
  changed[2] = 7.0;
  const devptr_t fresh =
      array_device_table(ArrayTable::kCqtTapsF64, "plan_8_taps", host_array(changed));
  EXPECT_NE(fresh, f64);
  EXPECT_EQ(read_back<double>(fresh, 4), changed);

  // Class tables keep the low 32 bits of each 64-bit class number.
  const std::vector<std::int64_t> classes{0, 11, (std::int64_t{5} << 32) | 7, -1};
  const devptr_t cls = array_device_table(ArrayTable::kChromaClass, "plan_4_cls",
                                          HostArray{classes.data(), 'i', 8, classes.size(), true});
  // Worked through: (5 << 32) | 7 loses its upper half and becomes 7, and -1 becomes 0xFFFFFFFF.
  EXPECT_EQ(read_back<std::uint32_t>(cls, 4), (std::vector<std::uint32_t>{0, 11, 7, 0xFFFFFFFFu}));
}

TEST_F(TablesTest, ArrayTablesRefuseOtherDtypesAndLayoutsBeforeAnyTransfer) {
  const std::vector<double> taps(8, 1.0);
  const std::vector<float> floats(8, 1.0f);
  struct Refusal {
    ArrayTable instance;
    HostArray array;
    const char* message;
  };
  // The cases vary element kind, element size and layout, with the count fixed at 8. The first
  // shows that even the float32 instance wants float64 input, since narrowing is the table's own
  // job.
  const Refusal cases[] = {
      {ArrayTable::kCqtTapsF32, HostArray{floats.data(), 'f', 4, 8, true},
       "cqt_taps_table_f32: expected a C-contiguous float64 array"},
      {ArrayTable::kChromaTapsF64, HostArray{taps.data(), 'f', 8, 8, false},
       "chroma_taps_table_f64: expected a C-contiguous float64 array"},
      {ArrayTable::kCqtAdjointTapsF64, HostArray{taps.data(), 'i', 8, 8, true},
       "cqt_adjoint_taps_table_f64: expected a C-contiguous float64 array"},
      {ArrayTable::kChromaClass, HostArray{taps.data(), 'f', 8, 8, true},
       "chroma_class_table: expected a C-contiguous int64 array"},
      {ArrayTable::kChromaAdjointClass, HostArray{floats.data(), 'i', 4, 8, true},
       "chroma_adjoint_class_table: expected a C-contiguous int64 array"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      array_device_table(c.instance, "refused", c.array);
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // No allocation either, so a refused array is turned away before a device block is taken for it.
  EXPECT_EQ(calls("cuMemAlloc_v2"), 0);
  EXPECT_EQ(calls("cuMemcpyHtoD_v2"), 0);

  standin().fail("cuMemcpyHtoD_v2", 1, 0, 1);
  try {
    array_device_table(ArrayTable::kCqtTuneTapsF32, "upload_fails", host_array(taps));
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(what_of(e),
              "src/cuda_like/tables:300: memcpyHtoD(p, vec.data(), vec.size() * sizeof(vec[0])) "
              "failed: ");
  }
  const devptr_t p = array_device_table(ArrayTable::kCqtTuneTapsF32, "upload_fails",
                                        host_array(taps));  // nothing was stored
  EXPECT_EQ(read_back<float>(p, 8), std::vector<float>(8, 1.0f));
}

// Three bands take four edges and three quantile words. The table is seven 32-bit words, edges
// first, with the quantile bits passed through unchanged and the edge -1 stored as 0xFFFFFFFF.
TEST_F(TablesTest, ContrastBandsAreFoundByKeyAndUploadedOnceByContent) {
  const std::int32_t edges[] = {0, 3, 9, -1};
  const std::uint32_t quantiles[] = {0x3dcccccdu, 0x3e4ccccdu, 7u};
  const devptr_t a = contrast_band_table(edges, quantiles, 3);
  EXPECT_EQ(contrast_band_table(edges, quantiles, 3), a);
  EXPECT_EQ(calls("cuMemcpyHtoD_v2"), 1);
  const std::vector<std::uint32_t> expected{0, 3, 9, 0xFFFFFFFFu, 0x3dcccccdu, 0x3e4ccccdu, 7u};
  EXPECT_EQ(read_back<std::uint32_t>(a, 7), expected);
  // The same words uploaded as a window table share the block (one content name).
  EXPECT_EQ(upload_window_elements(expected.data(), expected.size(), 4), a);
  EXPECT_EQ(calls("cuMemcpyHtoD_v2"), 1);
}

TEST(TableHashes, ContentHashSeesEveryWord) {
  for (const std::size_t n :
       {std::size_t{1}, std::size_t{512}, std::size_t{600}, std::size_t{128 * 1025}}) {
    SCOPED_TRACE(n);
    std::vector<double> a(n);
    for (std::size_t i = 0; i < n; ++i) a[i] = std::sin(0.1 * static_cast<double>(i));
    const std::uint64_t base = table_content_hash(a.data(), 1, n);
    EXPECT_EQ(table_content_hash(a.data(), n, 1), base);  // only the product counts
    // Probes the first, middle and last element plus index 513 wrapped to the length: 1 for n =
    // 512, 513 for n = 600. For n = 1 all four are index 0.
    for (const std::size_t at : {std::size_t{0}, n / 2, n - 1, std::size_t{513} % n}) {
      std::vector<double> b = a;
      // Moves the value by the smallest possible step. Sines never exceed 1, so aiming at 2.0
      // always changes the element.
      b[at] = std::nextafter(b[at], 2.0);
      EXPECT_NE(table_content_hash(b.data(), 1, n), base) << at;
    }
  }
  const std::vector<double> zeros(1024, 0.0);
  // The two inputs differ only in length, so the element count itself has to influence the hash.
  EXPECT_NE(table_content_hash(zeros.data(), 1, 512), table_content_hash(zeros.data(), 1, 1024));
}

TEST(TableHashes, DoubleBitsHex) {
  EXPECT_EQ(double_bits_hex(0.0), "0000000000000000");
  // The two zeros compare equal as doubles but give different text, because the bits are printed
  // and not the value.
  EXPECT_EQ(double_bits_hex(-0.0), "8000000000000000");
  EXPECT_EQ(double_bits_hex(1.0), "3ff0000000000000");
  EXPECT_EQ(double_bits_hex(-std::numeric_limits<double>::infinity()), "fff0000000000000");
}

TEST(HalfConversion, MatchesTheProcessorOnEveryNonNaNFloat) {
  // The processor's F16C conversion with round-to-nearest-even is the reference. The sanitizer
  // build samples every 97th pattern to stay quick; the release build checks all 2^32, split
  // over a few threads.
#if defined(WISPEN_ADDRESS_SANITIZER)
  constexpr std::uint64_t kStep = 97;
#else
  constexpr std::uint64_t kStep = 1;
#endif
  // A multiple of 8, so the vector loop below fills its buffers exactly, with no tail to handle.
  constexpr std::size_t kChunk = 1 << 16;
  constexpr std::uint64_t kPatterns = std::uint64_t{1} << 32;
  // hardware_concurrency may return 0; the lower bound of 1 keeps the division into spans valid.
  const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  std::atomic<std::uint64_t> mismatches{0};
  std::atomic<std::uint32_t> first_bad{0};
  const auto check_range = [&](std::uint64_t begin, std::uint64_t end) {
    std::vector<float> in(kChunk);
    std::vector<std::uint16_t> ref(kChunk);
    for (std::uint64_t start = begin; start < end; start += kChunk * kStep) {
      for (std::size_t i = 0; i < kChunk; ++i) {
        // A range that is not a whole number of chunks runs past its end. The extra patterns
        // overlap the next worker's or wrap around to small ones in the 32-bit cast, so they are
        // merely checked twice.
        in[i] = std::bit_cast<float>(static_cast<std::uint32_t>(start + i * kStep));
      }
      for (std::size_t i = 0; i < kChunk; i += 8) {
        const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(&in[i]), _MM_FROUND_TO_NEAREST_INT);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(&ref[i]), h);
      }
      const std::vector<std::uint16_t> out = to_half_vector(in);
      for (std::size_t i = 0; i < kChunk; ++i) {
        // NaN inputs are left out of the comparison; two of them are pinned to exact results at
        // the end of the test.
        if (out[i] != ref[i] && !std::isnan(in[i])) {
          // Each mismatch overwrites this value, so the failure message shows one example from
          // whichever thread stored last.
          first_bad = std::bit_cast<std::uint32_t>(in[i]);
          ++mismatches;
        }
      }
    }
  };
  std::vector<std::thread> threads;
  const std::uint64_t span = kPatterns / workers;
  for (unsigned w = 0; w < workers; ++w) {
    // The last worker ends at the full count to pick up the division's remainder: three spans of
    // 1431655765 stop one pattern short of 2^32.
    threads.emplace_back(check_range, w * span, w + 1 == workers ? kPatterns : (w + 1) * span);
  }
  // The workers use the counters and constants of this scope by reference, so they must finish
  // before the result is read or the scope ends.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0u) << "e.g. float bits 0x" << std::hex << first_bad.load();
  const float specials[] = {1.0f,
                            -2.0f,
                            65504.0f,
                            65520.0f,
                            std::bit_cast<float>(0xFFC00001u),
                            std::bit_cast<float>(0x7F800001u),
                            std::numeric_limits<float>::infinity(),
                            std::ldexp(1.0f, -25)};
  // 65504 is the largest finite half. 65520 lies midway between it and 65536, and the tie to even
  // gives infinity, 0x7C00. 2^-25 is midway between zero and the smallest subnormal, 2^-24, and
  // goes to zero. The NaNs keep their sign and come out quiet, as 0xFE00 and 0x7E00.
  EXPECT_EQ(to_half_vector(specials), (std::vector<std::uint16_t>{0x3C00, 0xC000, 0x7BFF, 0x7C00,
                                                                  0xFE00, 0x7E00, 0x7C00, 0x0000}));
}

}  // namespace
}  // namespace wispen::test
