// The planned transform against FFTW's long-double transform: every fast length of a sweep
// plus large powers of each radix, both directions, both precisions, round trips, the
// premultiplier, the exact scale, which rows each schedule touches, the input held in a row
// the schedule shares and output rows off a cache-line boundary.
#include "engine/fft/planned/execute.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <vector>

#include "engine/fft/length_predicates.h"
#include "engine/fft/planned/kernels.h"
#include "engine/fft_reference.h"

namespace wispen {
namespace {

using testing::LComplex;
using testing::random_row;
using testing::reference_dft;
using testing::relative_error;
using testing::to_precision;
using testing::tolerance;

// 262144 = 4^9 starts with the 64-point first pass on a row larger than the L2 cache; 131072
// ends with a radix-8 stage in double.
constexpr int kLargePlannedLengths[] = {59049, 78125,   16807,  14641, 28561,
                                        30030, 1025024, 262144, 131072};

template <class Real>
struct Planned;
template <>
struct Planned<double> {
  static const FftPlan<double>* plan(int n, bool inverse) { return fft_plan_f64(n, inverse); }
  static constexpr auto execute = fft_execute_f64;
};
template <>
struct Planned<float> {
  static const FftPlan<float>* plan(int n, bool inverse) { return fft_plan_f32(n, inverse); }
  static constexpr auto execute = fft_execute_f32;
};

// One planned transform of x with fresh scratch rows.
template <class Real>
std::vector<std::complex<Real>> planned_transform(const std::vector<std::complex<Real>>& x,
                                                  bool inverse, Real scale,
                                                  const FftPremultiplier<Real>& pre = {}) {
  const int n = static_cast<int>(x.size());
  std::vector<std::complex<Real>> out(n), a(n), b(n);
  Planned<Real>::execute(x.data(), out.data(), n, Planned<Real>::plan(n, inverse), inverse, scale,
                         a.data(), b.data(), &pre);
  return out;
}

// Checks one length in both directions; appends a description of each failure to failures.
template <class Real>
void check_length(int n, const std::vector<LComplex>& x, const std::vector<LComplex> ref[2],
                  std::ostringstream& failures) {
  const auto input = to_precision<Real>(x);
  for (bool inverse : {false, true}) {
    const auto out = planned_transform<Real>(input, inverse, Real(1));
    const double err = relative_error(out.data(), ref[inverse]);
    if (!(err <= tolerance<Real>())) {
      failures << " n=" << n << (inverse ? " inverse " : " forward ") << sizeof(Real) * 8
               << "-bit error " << err << ";";
    }
  }
  const auto spectrum = planned_transform<Real>(input, false, Real(1));
  const auto back = planned_transform<Real>(spectrum, true, static_cast<Real>(1.0 / n));
  const double err = relative_error(back.data(), x);
  if (!(err <= tolerance<Real>())) {
    failures << " n=" << n << " round trip " << sizeof(Real) * 8 << "-bit error " << err << ";";
  }
}

void check_planned_lengths(const std::vector<int>& lengths) {
  std::ostringstream failures;
  for (int n : lengths) {
    const auto x = random_row(n, static_cast<std::uint32_t>(n));
    const std::vector<LComplex> ref[2] = {reference_dft(x, false), reference_dft(x, true)};
    check_length<double>(n, x, ref, failures);
    check_length<float>(n, x, ref, failures);
  }
  EXPECT_EQ(failures.str(), "");
}

TEST(FftExecute, EveryFastLengthOfTheSweep) {
  std::vector<int> lengths;
  for (int n = 16; n <= testing::kFastLengthSweepEnd; ++n) {
    if (is_fast_length(n)) lengths.push_back(n);
  }
  check_planned_lengths(lengths);
}

TEST(FftExecute, LargeLengths) {
  check_planned_lengths(
      std::vector<int>(std::begin(kLargePlannedLengths), std::end(kLargePlannedLengths)));
}

// Premultiplier forms on lengths whose first pass is radix 4 (with scalar groups), 8, 16 and
// 32, and on lengths that ignore it.
TEST(FftExecute, Premultiplier) {
  for (int n : {16, 32, 48, 60, 64, 128, 256, 512, 1024, 2048, 4096, 20, 28, 44, 52, 90, 1001}) {
    const auto x = random_row(n, 7);
    const auto w = random_row(n, 8);  // real part: per-lane weight, imaginary part: its partner
    std::vector<double> real_lanes(2 * n), re_dup(2 * n), im_dup(2 * n);
    std::vector<LComplex> by_lanes(n), by_complex(n);
    for (int k = 0; k < n; ++k) {
      const long double a = w[k].real(), b = w[k].imag();
      real_lanes[2 * k] = static_cast<double>(a);
      real_lanes[2 * k + 1] = static_cast<double>(b);
      re_dup[2 * k] = re_dup[2 * k + 1] = static_cast<double>(a);
      im_dup[2 * k] = im_dup[2 * k + 1] = static_cast<double>(b);
      by_lanes[k] = {x[k].real() * a, x[k].imag() * b};
      by_complex[k] = x[k] * LComplex(a, b);
    }
    const bool applies = n % 4 == 0;
    for (bool inverse : {false, true}) {
      const auto ref_lanes = reference_dft(applies ? by_lanes : x, inverse);
      const auto ref_complex = reference_dft(applies ? by_complex : x, inverse);
      const auto in64 = to_precision<double>(x);
      const auto lanes64 =
          planned_transform<double>(in64, inverse, 1.0, {real_lanes.data(), nullptr});
      const auto cplx64 =
          planned_transform<double>(in64, inverse, 1.0, {re_dup.data(), im_dup.data()});
      const auto none64 = planned_transform<double>(in64, inverse, 1.0, {nullptr, im_dup.data()});
      EXPECT_LE(relative_error(lanes64.data(), ref_lanes), 1e-13) << n;
      EXPECT_LE(relative_error(cplx64.data(), ref_complex), 1e-13) << n;
      EXPECT_EQ(none64, planned_transform<double>(in64, inverse, 1.0)) << n;

      std::vector<float> lanes32(real_lanes.begin(), real_lanes.end());
      std::vector<float> re32(re_dup.begin(), re_dup.end()), im32(im_dup.begin(), im_dup.end());
      const auto in32 = to_precision<float>(x);
      const auto l32 = planned_transform<float>(in32, inverse, 1.0f, {lanes32.data(), nullptr});
      const auto c32 = planned_transform<float>(in32, inverse, 1.0f, {re32.data(), im32.data()});
      EXPECT_LE(relative_error(l32.data(), ref_lanes), 1e-5) << n;
      EXPECT_LE(relative_error(c32.data(), ref_complex), 1e-5) << n;
    }
  }
}

// Lengths whose last step is each kind of kernel: the scale is applied there exactly once.
constexpr int kLastStepLengths[] = {16,  32, 64,  128,  256,  512,  1024, 2048, 24,
                                    26,  18, 20,  28,   44,   52,   50,   98,   90,
                                    675, 81, 625, 2401, 1001, 8192, 1536, 729,  6561};

template <class Real>
void check_exact_half(int n) {
  const auto x = to_precision<Real>(random_row(n, 3));
  for (bool inverse : {false, true}) {
    const auto plain = planned_transform<Real>(x, inverse, Real(1));
    const auto half = planned_transform<Real>(x, inverse, Real(0.5));
    for (int k = 0; k < n; ++k) {
      ASSERT_EQ(half[k], plain[k] * Real(0.5)) << n << " at " << k;
    }
    const auto nan = planned_transform<Real>(x, inverse, std::numeric_limits<Real>::quiet_NaN());
    for (int k = 0; k < n; ++k) {
      ASSERT_TRUE(std::isnan(nan[k].real()) && std::isnan(nan[k].imag())) << n << " at " << k;
    }
  }
}

TEST(FftExecute, ScaleIsExactAndAppliedOnce) {
  for (int n : kLastStepLengths) {
    check_exact_half<double>(n);
    check_exact_half<float>(n);
  }
}

// in stays unchanged; n = 16 uses no scratch row, the others only scratch_a (the planned steps
// alternate between it and the output), which for 24 (double: radix 8, then 3) holds the first
// step's output.
TEST(FftExecute, RowsTouched) {
  for (int n : {16, 32, 64, 128, 24, 90}) {
    const auto x = to_precision<double>(random_row(n, 11));
    const std::complex<double> sentinel(1234.5, -6789.25);
    std::vector<std::complex<double>> in = x, out(n), a(n, sentinel), b(n, sentinel);
    const FftPremultiplier<double> none;
    fft_execute_f64(in.data(), out.data(), n, fft_plan_f64(n, false), false, 1.0, a.data(),
                    b.data(), &none);
    EXPECT_EQ(in, x) << n;
    const bool a_untouched = a == std::vector<std::complex<double>>(n, sentinel);
    const bool b_untouched = b == std::vector<std::complex<double>>(n, sentinel);
    EXPECT_EQ(a_untouched, n == 16) << n;
    EXPECT_TRUE(b_untouched) << n;
    if (n == 24) {
      // 8-point DFTs of the three groups, group g's outputs at 8·g.
      for (int g = 0; g < 3; ++g) {
        for (int q = 0; q < 8; ++q) {
          std::complex<long double> acc = 0;
          for (int r = 0; r < 8; ++r) {
            acc += std::complex<long double>(x[g + 3 * r]) *
                   std::polar(1.0L, -6.28318530717958647692528676655900577L * r * q / 8);
          }
          EXPECT_LE(std::abs(std::complex<long double>(a[8 * g + q]) - acc), 1e-14L) << g << q;
        }
      }
    }
  }
}

// Float n = 24 runs as one call with radices 4, 2, 3: the radix-4 step in -> a (the same
// values as the radix-4 first pass), radix 2 a -> b, radix 3 b -> out.
TEST(FftExecute, RowsTouchedFloat) {
  const int n = 24;
  const auto x = to_precision<float>(random_row(n, 11));
  const std::complex<float> sentinel(1234.5f, -6789.25f);
  std::vector<std::complex<float>> in = x, out(n), a(n, sentinel), b(n, sentinel), a4(n);
  const FftPremultiplier<float> none;
  fft_execute_f32(in.data(), out.data(), n, fft_plan_f32(n, false), false, 1.0f, a.data(), b.data(),
                  &none);
  EXPECT_EQ(in, x);
  EXPECT_NE(b, std::vector<std::complex<float>>(n, sentinel));
  const RotationMask mask = rotation_mask_f32(false);
  radix4_first_pass_f32(x.data(), a4.data(), n, &mask, false, nullptr, nullptr);
  EXPECT_EQ(a, a4);
}

// An input held in the row fft_shared_input_row names gives the same bits as an input row of
// its own, on every fast length of a short sweep (both step-count parities) and the large
// ones (not in sanitizer builds), both directions and precisions, with a scale on the last step.
template <class Real>
void check_shared_input(int n, bool inverse) {
  const auto x = to_precision<Real>(random_row(n, 5));
  const FftPlan<Real>* plan = Planned<Real>::plan(n, inverse);
  const Real scale = Real(0.25);
  const auto want = planned_transform<Real>(x, inverse, scale);
  std::vector<std::complex<Real>> out(n), a(n), b(n);
  const StepRow shared = fft_shared_input_row(*plan);
  const std::complex<Real>* in = x.data();
  if (shared == StepRow::kScratchA) {
    a = x;
    in = a.data();
  } else if (shared == StepRow::kOutput) {
    out = x;
    in = out.data();
  }
  const FftPremultiplier<Real> none;
  Planned<Real>::execute(in, out.data(), n, plan, inverse, scale, a.data(), b.data(), &none);
  ASSERT_EQ(out, want) << n << (inverse ? " inverse" : " forward");
}

TEST(FftExecute, InputInTheSharedRowGivesTheSameBits) {
  int shared_a = 0, shared_out = 0;
  auto check = [&](int n) {
    for (bool inverse : {false, true}) {
      check_shared_input<double>(n, inverse);
      check_shared_input<float>(n, inverse);
    }
    const StepRow row = fft_shared_input_row(*fft_plan_f64(n, false));
    shared_a += row == StepRow::kScratchA;
    shared_out += row == StepRow::kOutput;
  };
#ifdef WISPEN_SANITIZER_BUILD
  constexpr int kSharedSweepEnd = 512;
  constexpr bool kLarge = false;
#else
  constexpr int kSharedSweepEnd = 4096;
  constexpr bool kLarge = true;
#endif
  for (int n = 16; n <= kSharedSweepEnd; ++n) {
    if (is_fast_length(n)) check(n);
  }
  if (kLarge) {
    for (int n : kLargePlannedLengths) check(n);
  }
  EXPECT_GT(shared_a, 0);
  EXPECT_GT(shared_out, 0);
}

// Rows of n values at a chosen byte offset from a 64-byte boundary.
template <class Real>
class OffsetRow {
 public:
  OffsetRow(int n, int offset_bytes) : storage_(n + 128 / sizeof(std::complex<Real>)) {
    const auto base = reinterpret_cast<std::uintptr_t>(storage_.data());
    const std::uintptr_t first = (base + 63) / 64 * 64 + static_cast<std::uintptr_t>(offset_bytes);
    row_ = reinterpret_cast<std::complex<Real>*>(first);
  }
  std::complex<Real>* data() { return row_; }

 private:
  std::vector<std::complex<Real>> storage_;
  std::complex<Real>* row_;
};

// An output row at every complex offset from a cache line (which moves the passes before the
// last into scratch b at 512 bits) gives the same bits as an aligned one, also with the input
// held in the output row where the schedule shares it.
template <class Real>
void check_output_offsets(int n, std::ostringstream& failures) {
  const auto x = to_precision<Real>(random_row(n, 9));
  const FftPlan<Real>* plan = Planned<Real>::plan(n, false);
  const FftPremultiplier<Real> none;
  OffsetRow<Real> a(n, 0), b(n, 0), aligned(n, 0);
  Planned<Real>::execute(x.data(), aligned.data(), n, plan, false, Real(0.5), a.data(), b.data(),
                         &none);
  const bool shared_out = fft_shared_input_row(*plan) == StepRow::kOutput;
  for (int offset = 0; offset < 64; offset += static_cast<int>(sizeof(std::complex<Real>))) {
    for (bool input_in_out : {false, true}) {
      if (input_in_out && !shared_out) continue;
      OffsetRow<Real> out(n, offset);
      const std::complex<Real>* in = x.data();
      if (input_in_out) {
        std::copy(x.begin(), x.end(), out.data());
        in = out.data();
      }
      Planned<Real>::execute(in, out.data(), n, plan, false, Real(0.5), a.data(), b.data(), &none);
      if (!std::equal(out.data(), out.data() + n, aligned.data())) {
        failures << " n=" << n << " offset " << offset << (input_in_out ? " shared input " : " ")
                 << sizeof(Real) * 8 << "-bit;";
      }
    }
  }
}

TEST(FftExecute, OutputRowOffACacheLineGivesTheSameBits) {
  std::ostringstream failures;
  // Three to five steps, power-of-two and odd radices.
  for (int n : {4096, 16384, 8192, 1000, 2310, 30030, 15625}) {
    check_output_offsets<double>(n, failures);
    check_output_offsets<float>(n, failures);
  }
  EXPECT_EQ(failures.str(), "");
}

}  // namespace
}  // namespace wispen
