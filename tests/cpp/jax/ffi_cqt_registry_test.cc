// The constant-Q plan builders (row limits in each precision, the float flush rule, inverse
// tables) and the checks of the constant-Q targets over small real buffers: each malformed
// call is refused with its message before any driver runs, so the result stays untouched.
#include "jax/ffi_cqt_registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ffi_test_buffers.h"
#include "jax/ffi_cqt_checks.h"

namespace wispen::jax {
namespace {

// Describes one octave at level 0 with two kernel rows, the first given by the caller. The
// transform length follows from the column count: 3 columns give n_fft 4, 6 columns give 10.
// Starting at bin 0 with two rows, the octave fills bins 0 and 1, which is where the tests'
// bins_needed of 2 comes from.
CqtOctaveArgs octave(std::vector<double> re_row) {
  CqtOctaveArgs o;
  o.level = 0;
  o.hop = 4;
  o.n_fft = static_cast<std::int32_t>(2 * (re_row.size() - 1));
  o.bin0 = 0;
  o.n_rows = 2;
  o.n_cols = static_cast<std::int64_t>(re_row.size());
  o.re = re_row;
  o.re.resize(2 * re_row.size(), 0.0);  // second row all zero
  // With a zero imaginary part, the real values alone decide where a row begins and ends.
  o.im.assign(o.re.size(), 0.0);
  return o;
}

TEST(CqtPlanBuilder, RowLimitsAndFlushPerPrecision) {
  // NaN stands in column 0 of the kernel row to show that it does not count as a nonzero entry:
  // the expected lower limit is 2, not 0.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> taps(65, 0.25);
  // 1e-40 is below the smallest normal float, about 1.18e-38. The float bank has to hold it as
  // plain zero, while the double bank keeps it.
  taps[1] = 1e-40;
  // Negative zero goes through the same float rule and has to come out as positive zero, which
  // only signbit can tell apart.
  taps[3] = -0.0;
  const auto plan = make_cqt_forward(1, {octave({nan, 0, 3, 0, 1e-40, 0})}, taps, nullptr, 12);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->n_chroma, 0);  // no classes: the count is ignored
  // The limits are inclusive. In double the row {nan, 0, 3, 0, 1e-40, 0} runs from column 2 (the
  // 3) to column 4 (the 1e-40). In float the 1e-40 is flushed first, so the row ends where it
  // begins, at column 2.
  EXPECT_EQ(plan->banks_f64.row_lo[0][0], 2);
  EXPECT_EQ(plan->banks_f64.row_hi[0][0], 4);
  EXPECT_EQ(plan->banks_f32.row_lo[0][0], 2);
  EXPECT_EQ(plan->banks_f32.row_hi[0][0], 2);
  // A row without nonzero entries gets the column count 6 as its lower limit and -1 as its upper
  // one, so a loop from low to high runs zero times.
  EXPECT_EQ(plan->banks_f64.row_lo[0][1], 6);
  EXPECT_EQ(plan->banks_f64.row_hi[0][1], -1);
  EXPECT_EQ(plan->banks_f32.row_lo[0][1], 6);
  EXPECT_EQ(plan->banks_f32.row_hi[0][1], -1);
  EXPECT_EQ(plan->banks_f32.taps[1], 0.0f);
  EXPECT_FALSE(std::signbit(plan->banks_f32.taps[3]));
  EXPECT_EQ(plan->banks_f64.taps[1], 1e-40);
  // The octave record points into the kernel storage of the plan itself, not into the arguments,
  // which were temporaries and are gone by now.
  EXPECT_EQ(plan->banks_f64.octaves[0].re, plan->banks_f64.kernel_re[0].data());
  EXPECT_EQ(plan->bins_needed, 2);
}

TEST(CqtPlanBuilder, InverseTablesAndEmptyList) {
  // An empty octave list gives a null pointer, not a plan without octaves, so callers can test for
  // the inverse half with a plain null check.
  EXPECT_EQ(make_cqt_inverse({}), nullptr);
  IcqtOctaveArgs o{1, 4, 2, 1, {{1.0, 2.0}, {3.0, -4.0}, {1e-50, 0.5}}};
  const auto inv = make_cqt_inverse({o});
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->bins_needed, 3);
  EXPECT_EQ(inv->tables_f32[0][1], std::complex<float>(3.0f, -4.0f));
  // 1e-50 is too small even for a subnormal float, so the conversion yields 0. The larger entries
  // of the table keep their values and signs.
  EXPECT_EQ(inv->tables_f32[0][2].real(), static_cast<float>(1e-50));
  const auto tables = inv->octave_tables<double>();
  // The per-octave records borrow the table stored in the plan, so they are usable only while the
  // plan lives.
  EXPECT_EQ(tables[0].table, inv->tables_f64[0].data());
}

// Turns the outcome of a throwing check into text that can be compared: the message of
// std::invalid_argument, or "accepted" if the call returns. An exception of another type is not
// caught and fails the test.
std::string refusal(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "accepted";
}

TEST(CqtChecks, MalformedCallsAreRefusedInOrder) {
  std::vector<double> taps(64, 0.1);
  std::vector<std::int64_t> classes = {0, 1};
  // The plan has a forward half of two bins with one chroma class each, and no inverse half. The
  // cases below depend on both facts.
  const CqtPlan plan{make_cqt_forward(1, {octave({1, 1, 1})}, taps, &classes, 2), nullptr};
  const CqtPlan empty{};
  Buffer x{kF64, {1, 8}}, x32{kF32, {1, 8}}, c{kC128, {1, 2, 3}}, r{kF64, {1, 2, 3}};
  Buffer c64{kC64, {1, 2, 3}}, gx{kF64, {1, 8}}, ch{kF64, {1, 2, 3}}, y0{kF64, {1, 8}};
  Buffer rank1{kF64, {8}};
  // Lets each case name just what it changes from the first accepted call, whose result is [1 row,
  // 2 bins, 3 frames].
  const auto cqt = [&](Buffer& in, Buffer& out, const CqtPlan& p, std::int64_t bins,
                       std::int64_t frames, OutputKind kind) {
    return refusal([&] { cqt_validate(in.view(), out.view(), p, bins, frames, kind); });
  };
  EXPECT_EQ(cqt(x, c, plan, 2, 3, OutputKind::kComplex), "accepted");
  EXPECT_EQ(cqt(x32, c64, plan, 2, 3, OutputKind::kComplex), "accepted");
  EXPECT_EQ(cqt(rank1, c, plan, 2, 3, OutputKind::kComplex),
            "cqt: signal must be a rank-2 float32 or float64 array");
  EXPECT_EQ(cqt(x, c, empty, 2, 3, OutputKind::kComplex),
            "cqt: the plan has no forward banks (cqt_register)");
  // The octave fills bins 0 and 1, so a result with a single bin would be written past its end.
  EXPECT_EQ(cqt(x, c, plan, 1, 3, OutputKind::kComplex),
            "cqt: the plan's octaves fill 2 bins, more than n_bins 1");
  // 2^31 is one more than the largest int32, so the count has to be refused while it is still 64
  // bits wide.
  EXPECT_EQ(cqt(x, c, plan, std::int64_t{1} << 31, 3, OutputKind::kComplex),
            "cqt: n_bins must be in [1, 2147483647], got 2147483648");
  // The buffer has 3 frames and would fail the shape check as well; the message shows that the
  // sign of frames is tested first.
  EXPECT_EQ(cqt(x, c, plan, 2, -1, OutputKind::kComplex),
            "cqt: frames must not be negative, got -1");
  // The result must follow the precision of the signal: a float64 signal does not go with a
  // complex64 result.
  EXPECT_EQ(cqt(x, c64, plan, 2, 3, OutputKind::kComplex),
            "cqt: result must be [1, 2, 3] of complex128");
  // Power is real, so the complex buffer that suits kComplex is refused although its shape is
  // right.
  EXPECT_EQ(cqt(x, c, plan, 2, 3, OutputKind::kPower), "cqt: result must be [1, 2, 3] of float64");
  EXPECT_EQ(refusal([&] {
              // The [1, 2, 3] buffer is valid as the cotangent but not as the result, which must
              // have the signal's shape [1, 8].
              cqt_adjoint_validate(r.view(), x.view(), r.view(), plan, 2, 3,
                                   OutputKind::kMagnitude);
            }),
            "cqt adjoint: result must be [1, 8] of float64");
  EXPECT_EQ(refusal([&] { chroma_validate(x.view(), ch.view(), plan, 2, 3); }), "accepted");
  EXPECT_EQ(refusal([&] { chroma_adjoint_validate(c.view(), x.view(), gx.view(), plan, 2, 3); }),
            "chroma adjoint: cotangent must be [1, 2, 3] of float64");
  EXPECT_EQ(refusal([&] { icqt_direct_validate(c.view(), gx.view(), plan, 4, 8); }),
            "icqt: the plan has no inverse octaves (icqt_register)");
  // The same plan that the direct inverse has just refused is accepted here, so this check does
  // not ask for the inverse half.
  EXPECT_EQ(refusal([&] { icqt_cg_validate(c.view(), y0.view(), gx.view(), plan, 5); }),
            "accepted");
  EXPECT_EQ(refusal([&] { icqt_cg_validate(r.view(), y0.view(), gx.view(), plan, 5); }),
            "icqt: coefficients must be a rank-3 complex64 or complex128 array");
  // The coefficients set the precision: complex64 calls for a float32 initial signal, and y0 is
  // float64.
  EXPECT_EQ(refusal([&] { icqt_cg_validate(c64.view(), y0.view(), gx.view(), plan, 5); }),
            "icqt: initial signal must be a rank-2 float32 array");
}

// The tests use keys of their own because installs under a key persist: the first one stays, and a
// later one with other contents is ignored.
TEST(CqtRegistry, FirstFillWinsAndLookupOfUnknownKeys) {
  std::vector<double> taps(64, 0.1);
  EXPECT_THROW(cqt_registry_lookup("cqt-registry-test-missing"), std::out_of_range);
  EXPECT_FALSE(cqt_forward_filled("cqt-registry-test"));
  cqt_install_forward("cqt-registry-test",
                      make_cqt_forward(1, {octave({1, 1, 1})}, taps, nullptr, 0));
  const auto first = cqt_registry_lookup("cqt-registry-test").forward;
  // This plan has two levels and no octaves, so if it had replaced the first, the n_levels check
  // below would see 2.
  cqt_install_forward("cqt-registry-test", make_cqt_forward(2, {}, taps, nullptr, 0));
  EXPECT_EQ(cqt_registry_lookup("cqt-registry-test").forward, first);
  EXPECT_EQ(first->n_levels, 1);
  // The halves are installed separately; until the inverse is filled, a lookup succeeds and
  // reports it as null.
  EXPECT_EQ(cqt_registry_lookup("cqt-registry-test").inverse, nullptr);
}

// Fills, lookups and counts from several threads at once: every lookup sees either no half or
// the complete one, and the first install of a half stays (run under ThreadSanitizer too).
TEST(CqtRegistry, ConcurrentFillsAndLookups) {
  std::vector<double> taps(64, 0.1);
  std::vector<std::thread> threads;
  // Each thread counts into its own element, so the counters need no lock; they are read after the
  // join.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Fifty rounds over seven keys bring every thread back to each key several times, so first
        // installs and ignored repeats both occur.
        const std::string key = "cqt-registry-concurrent-" + std::to_string(i % 7);
        cqt_forward_filled(key);
        // The threads offer different level counts but the same single octave, so the check below
        // holds whichever offer was first.
        cqt_install_forward(key, make_cqt_forward(1 + t, {octave({1, 1, 1})}, taps, nullptr, 0));
        IcqtOctaveArgs o{0, 4, 0, 1, std::vector<std::complex<double>>(3, {1.0, 0.0})};
        cqt_install_inverse(key, make_cqt_inverse({o}));
        const CqtPlan plan = cqt_registry_lookup(key);
        // By now this thread has offered both halves for the key. Either its own or an earlier one
        // is installed, so a null or incomplete half is a failure.
        if (!plan.forward || plan.forward->banks_f64.octaves.size() != 1 || !plan.inverse ||
            plan.inverse->tables_f64[0].size() != 3) {
          ++failures[t];
        }
        if (cqt_registry_size() < 1) ++failures[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
}  // namespace wispen::jax
