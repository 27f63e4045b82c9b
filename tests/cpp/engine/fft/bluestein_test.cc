// Bluestein's algorithm: padded lengths (with the refusal of lengths beyond 32 bits), the plan
// cache and its chirp, one-row transforms against a long-double direct DFT, and the refusal of
// working sets (of this path and of Rader's on whole rows) that cannot fit in memory.

#include "engine/fft/bluestein.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/child_process.h"
#include "common/os/memory_limits.h"
#include "engine/fft/rader_rows.h"
#include "engine/lane_reference.h"

namespace wispen {
namespace {

// Pins the padding rule first, then the plans built on it, then whole transforms, and last the
// memory refusals. Transforms go through run(), which fetches the cached plan for a length and
// direction and supplies the two FFT plans of the padded length m and four scratch rows;
// check_row() compares its output with a direct DFT. The last test lowers an address-space limit,
// so each of its cases runs in a forked child and reports back through a return code.
TEST(Bluestein, PaddedLengths) {
  // Each m is a multiple of 4 no smaller than 2n - 1, the room a linear convolution of the chirped
  // row needs. For n = 37 that bound is 73; 76 = 4 * 19 has too large a prime factor, so the
  // result is 80.
  const std::pair<int, int> cases[] = {
      {1, 4},     {2, 4},       {8, 16},      {9, 20},         {17, 36},
      {19, 40},   {23, 48},     {29, 60},     {31, 64},        {37, 80},
      {101, 216}, {1009, 2048}, {4099, 8232}, {65537, 131220}, {1 << 29, 1 << 30}};
  for (auto [n, m] : cases) EXPECT_EQ(bluestein_length(n), m) << "n=" << n;
}

TEST(Bluestein, PaddedLengthBeyond32BitsIsRefused) {
  // Here 2n - 1 is 2^31 - 1, and the next multiple of 4 is 2^31, one more than an int holds. The
  // table above ends at 2^29, whose padded length 2^30 still fits.
  EXPECT_THROW(bluestein_length(1 << 30), std::length_error);
  EXPECT_THROW(bluestein_length(2147483647), std::length_error);
  EXPECT_THROW(bluestein_plan_f64(2147483647, false), std::length_error);
}

// The key of the cache is length and direction: equal keys must give the same pointer, also from
// other threads, and the other direction a different plan.
TEST(Bluestein, PlanCacheAndChirp) {
  const BluesteinPlan<double>* plan = bluestein_plan_f64(5, false);
  EXPECT_EQ(bluestein_plan_f64(5, false), plan);
  EXPECT_NE(bluestein_plan_f64(5, true), plan);
  const BluesteinPlan<double>* other[2] = {};
  std::thread a([&] { other[0] = bluestein_plan_f64(5, false); });
  std::thread b([&] { other[1] = bluestein_plan_f64(5, false); });
  // Both threads must have finished before other[] is read, since the joins are the only
  // synchronization.
  a.join(), b.join();
  EXPECT_EQ(other[0], plan);
  EXPECT_EQ(other[1], plan);
  // Nine points are needed for n = 5, and the next multiple of 4 is 12. A wrong m ends the test
  // here, before the loop below uses it as a bound.
  ASSERT_EQ(plan->m, 12);
  // k = 3 and 4 use the residues 9 and 6 of k² mod 2n.
  const double step = -3.141592653589793 / 5;
  // The chirp is interleaved, so k = 3 sits at 6 and 7 and k = 4 at 8 and 9. Exact equality holds
  // only if k² is reduced before the multiplication: 16 becomes 6, and cos(step * 16) could round
  // differently.
  EXPECT_EQ(plan->chirp[6], std::cos(step * 9));
  EXPECT_EQ(plan->chirp[7], std::sin(step * 9));
  EXPECT_EQ(plan->chirp[8], std::cos(step * 6));
  EXPECT_EQ(plan->chirp[9], std::sin(step * 6));
  const BluesteinPlan<float>* single = bluestein_plan_f32(5, false);
  // Single-precision chirp values must be the double ones rounded once, not values computed in
  // float.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(single->chirp[i], float(plan->chirp[i]));
  for (int i = 0; i < 2 * plan->m; i += 2) {
    EXPECT_EQ(plan->filter_re_dup[i], plan->filter_spectrum[i]);
    EXPECT_EQ(plan->filter_im_dup[i + 1], plan->filter_spectrum[i + 1]);
  }
}

// Runs one row through the plan of its length. With in_place set, out starts as a copy of in and
// serves as both source and destination.
template <class Real>
std::vector<std::complex<Real>> run(const std::vector<std::complex<Real>>& in, bool inverse,
                                    Real scale, bool in_place = false) {
  const int n = static_cast<int>(in.size());
  std::vector<std::complex<Real>> out(in), buffers;
  if constexpr (sizeof(Real) == 8) {
    const auto* plan = bluestein_plan_f64(n, inverse);
    // One allocation holds four rows of m values, handed over at offsets 0, m, 2m and 3m so that
    // they never overlap.
    buffers.resize(4 * plan->m);
    auto* b = buffers.data();
    // Both directions of the length-m FFT are passed whatever inverse says, because the
    // convolution goes to the frequency domain and back in either case.
    bluestein_execute_f64(in_place ? out.data() : in.data(), out.data(), plan,
                          fft_plan_f64(plan->m, false), fft_plan_f64(plan->m, true), scale, b,
                          b + plan->m, b + 2 * plan->m, b + 3 * plan->m);
  } else {
    const auto* plan = bluestein_plan_f32(n, inverse);
    buffers.resize(4 * plan->m);
    auto* b = buffers.data();
    bluestein_execute_f32(in_place ? out.data() : in.data(), out.data(), plan,
                          fft_plan_f32(plan->m, false), fft_plan_f32(plan->m, true), scale, b,
                          b + plan->m, b + 2 * plan->m, b + 3 * plan->m);
  }
  return out;
}

// Uses n as the seed too, so a failing length can be reproduced. The in-place run must equal the
// separate-row run value for value, not just within the tolerance.
template <class Real>
void check_row(int n) {
  auto x = test::random_rows<Real>(n, n);
  auto forward = run(x, false, Real(1));
  auto want = test::direct_dft(test::widen(x.data(), n), -1);
  EXPECT_LT(test::relative_error(forward.data(), want), test::tolerance<Real>()) << "n=" << n;
  // The forward pass is unscaled, so the factor 1/n here is what makes the round trip return x.
  auto back = run(forward, true, Real(1.0 / n));
  EXPECT_LT(test::relative_error(back.data(), test::widen(x.data(), n)), test::tolerance<Real>())
      << "n=" << n;
  EXPECT_EQ(run(x, false, Real(1), true), forward) << "in place, n=" << n;
}

TEST(Bluestein, RowsMatchDirectDft) {
  for (int n : {1, 2, 3, 5, 17, 31, 97, 127, 509, 1009}) {
    check_row<double>(n);
    check_row<float>(n);
  }
}

TEST(Bluestein, DeltaGivesScaleEverywhere) {
  std::vector<std::complex<double>> delta(17);
  delta[0] = 1;
  // A one at index 0 adds exactly 1 to each output, so only the scale is left; a scale applied
  // twice would show as 0.25.
  for (auto v : run(delta, true, 0.5)) {
    EXPECT_NEAR(v.real(), 0.5, 1e-15);
    EXPECT_NEAR(v.imag(), 0.0, 1e-15);
  }
}

TEST(Bluestein, WorkingSetBeyondMemoryIsRefused) {
  EXPECT_NO_THROW(os::check_fits_in_memory(1 << 20, "a test"));
  // One GiB more than the machine's physical memory, so the request is too large on whatever host
  // runs the test.
  const std::uint64_t too_much = os::physical_memory_bytes() + (std::uint64_t{1} << 30);
  try {
    os::check_fits_in_memory(too_much, "an FFT of length 7");
    FAIL() << "not refused";
  } catch (const std::bad_alloc& e) {
    // rfind with position 0 can match only at the start, so this requires the message to open with
    // the caller's own label.
    EXPECT_EQ(std::string(e.what()).rfind("an FFT of length 7 needs about ", 0), 0u) << e.what();
  }
  // 2^27 - 1 pads to 2^28: about 71 GB of working memory in double, 35 GB in float.
  EXPECT_GT(bluestein_working_bytes(134217727, bluestein_length(134217727), 4),
            std::uint64_t{16} * 134217727 * 8);
  // The opposite bound: 32 MiB is 512 bytes for each of the 65536 points of the inner convolution.
  EXPECT_LT(rader_row_working_bytes(65537, 8), std::uint64_t{32} << 20);
}

#ifndef WISPEN_SANITIZER_BUILD
// Under an address-space limit 256 MiB above what is mapped, plans whose working set exceeds it
// are refused with a memory error before they allocate, and short ones still work. (The
// sanitizers map terabytes of shadow memory, so their build cannot run under such a limit.)
TEST(Bluestein, AddressSpaceLimitRefusesLongPlansInAChild) {
  struct Case {
    const char* what;
    bool refused;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*build)();
  };
  const Case cases[] = {
      {"Bluestein 2^27 - 1, double", true, [] { bluestein_plan_f64(134217727, false); }},
      {"Bluestein 2^27 - 1, float", true, [] { bluestein_plan_f32(134217727, true); }},
      {"Bluestein 2000003, double", true, [] { bluestein_plan_f64(2000003, false); }},
      {"Rader rows 5 * 2^25 + 1, double", true, [] { rader_row_plan_f64(167772161, false); }},
      {"Rader rows 5 * 2^25 + 1, float", true, [] { rader_row_plan_f32(167772161, false); }},
      {"Bluestein 1009, double", false, [] { bluestein_plan_f64(1009, false); }},
      {"Rader rows 65537, float", false, [] { rader_row_plan_f32(65537, true); }},
  };
  for (const Case& c : cases) {
    // Return codes: 0 the plan was built, 1 refused with the expected message, 2 some other
    // allocation failure, 3 the limit could not be set up, 4 refused with a different message. The
    // lowered limit ends with the child, so the next case starts from the parent's own.
    const int rc = testing::run_in_forked_child([&] {
      std::FILE* statm = std::fopen("/proc/self/statm", "r");
      unsigned long long pages = 0;
      if (statm == nullptr || std::fscanf(statm, "%llu", &pages) != 1) return 3;
      std::fclose(statm);
      rlimit limit{};
      if (getrlimit(RLIMIT_AS, &limit) != 0) return 3;
      // The first field of statm counts pages, hence the page size. With 4096-byte pages, 25600
      // mapped pages are 100 MiB and the limit becomes 356 MiB.
      limit.rlim_cur = pages * sysconf(_SC_PAGESIZE) + (rlim_t{256} << 20);
      if (setrlimit(RLIMIT_AS, &limit) != 0) return 3;
      try {
        c.build();
        return 0;
      } catch (const os::MemoryLimitError& e) {
        // This handler stands before the std::bad_alloc one, so a deliberate refusal ends in 1 or
        // 4 and never in 2.
        return std::string(e.what()).rfind("an FFT of length ", 0) == 0 ? 1 : 4;
      } catch (const std::bad_alloc&) {
        return 2;  // failed halfway instead of refusing first
      }
    });
    EXPECT_EQ(rc, c.refused ? 1 : 0) << c.what;
  }
}
#endif

}  // namespace
}  // namespace wispen
