// The real-FFT row drivers against FFTW's long-double transform: strided rows with gaps on both
// sides (which must stay untouched), gathered overlapping frames with weights (fused into the
// first pass, or applied while packing when the plan cannot fuse them), every output form, an
// in-place strided call, and the small shared helpers.
#include "engine/rfft/row_drivers.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/rfft_reference.h"
#include "engine/simd/lanes.h"

namespace wispen {
namespace {

using rfft_test::cld;
using rfft_test::ld;

// Both sides of the 512 switch, first radices 8 (1024: 512 = 8·4·4·4), 4 (120: 60 = 4·3·5,
// whose radix-4 pass leaves scalar remainder groups; 32: 16 = 4·4; 128 and 2048: odd counts of
// 4s; 2000: 1000 = 4·2·5·5·5) and 5 or 3 (60: 30 = 5·3·2, 1050: 525 = 3·5·5·7), which cannot
// carry weights.
constexpr int kRowDriverLengths[] = {32,   64,   128,  120,  60,   1000,
                                     1024, 1050, 2000, 2048, 8192, 30030};

// Maps a precision to its suffixed entry points, so that each check below is written once for
// both. The primary template has no body, which makes any type other than double and float a
// compile error.
template <class Real>
struct Drivers;
template <>
struct Drivers<double> {
  // The strided forms take views whose rows may have gaps. The gather forms take one pointer per
  // frame plus optional weights and write packed rows, so the two groups are called differently.
  static constexpr auto strided = rfft_rows_strided_f64;
  static constexpr auto power_strided = rfft_power_rows_strided_f64;
  static constexpr auto magnitude_strided = rfft_magnitude_rows_strided_f64;
  static constexpr auto gather = rfft_rows_gather_f64;
  static constexpr auto power_gather = rfft_power_rows_gather_f64;
  static constexpr auto magnitude_gather = rfft_magnitude_rows_gather_f64;
};
template <>
struct Drivers<float> {
  static constexpr auto strided = rfft_rows_strided_f32;
  static constexpr auto power_strided = rfft_power_rows_strided_f32;
  static constexpr auto magnitude_strided = rfft_magnitude_rows_strided_f32;
  static constexpr auto gather = rfft_rows_gather_f32;
  static constexpr auto power_gather = rfft_power_rows_gather_f32;
  static constexpr auto magnitude_gather = rfft_magnitude_rows_gather_f32;
};

// 1234.5 is exact in float and in double, so gap elements can be compared with == in both
// precisions.
constexpr float kSentinel = 1234.5f;

// The value gap elements are filled with, in the element type of a row.
template <class T>
T sentinel() {
  // Power and magnitude rows hold plain reals, while spectra hold complex values. Those get the
  // sentinel in both parts, so a stray write to either part shows.
  if constexpr (std::is_arithmetic_v<T>) {
    return T(kSentinel);
  } else {
    return T(kSentinel, kSentinel);
  }
}

// Checks `rows` output rows of `bins` values `stride` apart against want, and that the gap
// elements between them still hold the sentinel.
template <class T, class Want>
void expect_rows(const std::vector<T>& out, std::int64_t stride, std::int64_t rows,
                 std::int64_t bins, const std::vector<Want>& want, double tol,
                 const std::string& what) {
  // The output rows lie stride apart, but want is packed at bins per row, hence the two different
  // offsets below. An ASSERT here leaves only this helper; the calling check goes on with its next
  // form.
  for (std::int64_t r = 0; r < rows; ++r) {
    double error;
    if constexpr (std::is_same_v<Want, cld>) {
      error = rfft_test::complex_error(out.data() + r * stride, want.data() + r * bins, bins);
    } else {
      error = rfft_test::real_error(out.data() + r * stride, want.data() + r * bins, bins);
    }
    ASSERT_LT(error, tol) << what << " row " << r;
    // When stride equals bins, as for the gathered forms, this loop has nothing to visit. The size
    // bound keeps it inside a buffer that ends right after the last row's bins.
    for (std::int64_t g = bins; g < stride && r * stride + g < std::int64_t(out.size()); ++g) {
      ASSERT_EQ(out[r * stride + g], sentinel<T>()) << what << " wrote into the gap of row " << r;
    }
  }
}

// Turns the reference bins into the reference for the real outputs: |z| when root is set, |z|²
// otherwise. Deriving both from the long-double bins keeps them independent of the driver's own
// complex output.
template <class Want>
std::vector<ld> powers(const std::vector<Want>& bins, bool root) {
  std::vector<ld> p(bins.size());
  for (std::size_t i = 0; i < bins.size(); ++i)
    p[i] = root ? std::abs(bins[i]) : std::norm(bins[i]);
  return p;
}

template <class Real>
void check_strided(int n, std::int64_t rows) {
  using D = Drivers<Real>;
  // The gaps are 3 samples on the input and 2 bins on the output. For n = 32 that is 17 bins, an
  // input stride of 35 and an output stride of 19.
  const std::int64_t bins = n / 2 + 1, in_stride = n + 3, out_stride = bins + 2;
  const std::vector<float> x = rfft_test::random_reals(rows * n, 31u * n);
  const std::vector<cld> want = rfft_test::reference_rfft(x, rows, n);
  // Input gaps hold the sentinel as well, so a driver that steps by n instead of the stride mixes
  // it into the transform and misses the tolerance.
  std::vector<Real> in(rows * in_stride, Real(kSentinel));
  for (std::int64_t r = 0; r < rows; ++r) {
    std::copy(x.begin() + r * n, x.begin() + (r + 1) * n, in.begin() + r * in_stride);
  }
  const RowView<const Real> in_view{in.data(), static_cast<std::int32_t>(in_stride)};
  const auto stride32 = static_cast<std::int32_t>(out_stride);
  const std::string what =
      "strided n=" + std::to_string(n) + " bits=" + std::to_string(8 * sizeof(Real));
  const double tol = rfft_test::tolerance<Real>();

  std::vector<std::complex<Real>> spectra(rows * out_stride, {kSentinel, kSentinel});
  // Raised by hand before the call, so that finding it false afterwards shows that the driver
  // lowered it.
  large_transform_flag.store(true);
  D::strided(in_view, rows, n, {spectra.data(), stride32});
  EXPECT_FALSE(large_transform_flag.load()) << "the driver must clear the streaming hint";
  expect_rows(spectra, out_stride, rows, bins, want, tol, what);

  std::vector<Real> values(rows * out_stride, Real(kSentinel));
  D::power_strided(in_view, rows, n, {values.data(), stride32});
  // Squaring about doubles a small relative error, since (1 + e)² ≈ 1 + 2e, so powers get twice
  // the tolerance of magnitudes.
  expect_rows(values, out_stride, rows, bins, powers(want, false), 4 * tol, what + " power");
  // Refilled so that neither the powers nor a gap damaged by the call before can be mistaken for
  // this call's output.
  std::fill(values.begin(), values.end(), Real(kSentinel));
  D::magnitude_strided(in_view, rows, n, {values.data(), stride32});
  expect_rows(values, out_stride, rows, bins, powers(want, true), 2 * tol, what + " magnitude");
}

TEST(RowDrivers, StridedRowsAgainstFftw) {
  for (int n : kRowDriverLengths) {
    // One row has no neighbour to share work with. 37 is odd and, at n = 1000 where rows_per_task
    // gives 16, is more than two tasks' worth with a short remainder of 5.
    for (std::int64_t rows : {1, 37}) {
      check_strided<double>(n, rows);
      check_strided<float>(n, rows);
    }
  }
}

// Frames of a signal that overlap each other (hop n/3), weighted by a window whose entries all
// differ, against the long-double transform of the weighted frames.
template <class Real>
void check_gathered(int n, std::int64_t rows) {
  using D = Drivers<Real>;
  const std::int64_t bins = n / 2 + 1, hop = std::max(n / 3, 1);
  // The last frame ends exactly at the end of the signal. For n = 32 and 21 rows the hop is 10 and
  // the length 20·10 + 32 = 232.
  const std::vector<float> signal = rfft_test::random_reals((rows - 1) * hop + n, 17u * n);
  const std::vector<float> window = rfft_test::random_reals(n, 3u * n);
  const std::vector<Real> sig(signal.begin(), signal.end()), win(window.begin(), window.end());
  // These pointers borrow from sig, which must stay alive and unresized until the last gather
  // call.
  std::vector<const Real*> frames(rows);
  for (std::int64_t r = 0; r < rows; ++r) frames[r] = sig.data() + r * hop;

  // Products of two floats are exact in long double.
  std::vector<cld> want(rows * bins);
  {
    std::vector<ld> row(n);
    std::vector<cld> out(bins);
    // The plan is tied to these two buffers and reused for each frame, so row is refilled before
    // every execution and out is copied away after it. FFTW_ESTIMATE plans without measuring,
    // which keeps the setup short.
    fftwl_plan plan = fftwl_plan_dft_r2c_1d(
        n, row.data(), reinterpret_cast<fftwl_complex*>(out.data()), FFTW_ESTIMATE);
    for (std::int64_t r = 0; r < rows; ++r) {
      for (int j = 0; j < n; ++j) row[j] = ld(signal[r * hop + j]) * ld(window[j]);
      fftwl_execute(plan);
      std::copy(out.begin(), out.end(), want.begin() + r * bins);
    }
    fftwl_destroy_plan(plan);
  }
  const std::string what =
      "gathered n=" + std::to_string(n) + " bits=" + std::to_string(8 * sizeof(Real));
  const double tol = rfft_test::tolerance<Real>();

  std::vector<std::complex<Real>> spectra(rows * bins);
  D::gather(frames.data(), win.data(), spectra.data(), rows, n);
  // Gathered output is packed, so bins serves as the stride and only the values are checked.
  expect_rows(spectra, bins, rows, bins, want, tol, what);
  std::vector<Real> values(rows * bins);
  D::power_gather(frames.data(), win.data(), values.data(), rows, n);
  expect_rows(values, bins, rows, bins, powers(want, false), 4 * tol, what + " power");
  D::magnitude_gather(frames.data(), win.data(), values.data(), rows, n);
  expect_rows(values, bins, rows, bins, powers(want, true), 2 * tol, what + " magnitude");

  // No weights and weights of one agree (a first pass may fuse the weights into its
  // multiply-adds, so only to rounding).
  const std::vector<Real> ones(n, Real(1));
  std::vector<std::complex<Real>> plain(rows * bins), unit(rows * bins);
  // Null weights mean an unweighted frame.
  D::gather(frames.data(), nullptr, plain.data(), rows, n);
  D::gather(frames.data(), ones.data(), unit.data(), rows, n);
  // Widened only because the error measure takes its reference in long double; the values do not
  // change.
  std::vector<cld> plain_wide(plain.begin(), plain.end());
  EXPECT_LT(rfft_test::complex_error(unit.data(), plain_wide.data(), rows * bins), tol / 100)
      << what;
}

TEST(RowDrivers, GatheredWeightedFramesAgainstFftw) {
  for (int n : kRowDriverLengths) {
    for (std::int64_t rows : {1, 21}) {
      check_gathered<double>(n, rows);
      check_gathered<float>(n, rows);
    }
  }
}

TEST(RowDrivers, ZeroRowsWriteNothing) {
  std::vector<double> in(64, 1.0);
  // 40 elements leave room for a full row of 64/2 + 1 = 33 bins, so a row written by mistake would
  // change the sevens instead of running past the array.
  std::vector<std::complex<double>> out(40, {7, 7});
  rfft_rows_strided_f64({in.data(), 64}, 0, 64, {out.data(), 33});
  const double* frames[1] = {in.data()};
  rfft_rows_gather_f64(frames, nullptr, out.data(), 0, 64);
  for (const auto& v : out) EXPECT_EQ(v, std::complex<double>(7, 7));
}

// Rows whose bins overwrite the next rows' samples: the input is copied first.
TEST(RowDrivers, InPlaceStridedRows) {
  const int n = 256;
  const std::int64_t rows = 9, bins = n / 2 + 1;
  const std::vector<float> x = rfft_test::random_reals(rows * n, 8);
  const std::vector<double> in(x.begin(), x.end());
  // An output row takes 2·129 = 258 doubles against 256 for an input row, so the bins of row 0
  // already cover the first two samples of row 1. Sizing shared by its bins makes it large enough
  // for both uses.
  std::vector<std::complex<double>> want(rows * bins), shared(rows * bins);
  rfft_rows_strided_f64({in.data(), n}, rows, n, {want.data(), static_cast<std::int32_t>(bins)});
  std::memcpy(static_cast<void*>(shared.data()), in.data(), in.size() * sizeof(double));
  rfft_rows_strided_f64({reinterpret_cast<const double*>(shared.data()), n}, rows, n,
                        {shared.data(), static_cast<std::int32_t>(bins)});
  // Both calls run the same driver on the same samples, so the results must be equal, not merely
  // close.
  EXPECT_EQ(shared, want);
}

// Pins the task sizes, so a change in how work is split shows up here. The entries for 400, 1000,
// 1050 and 2000 match 16384/n rounded down (40, 16, 15 and 8), while 20000 still gets one row and
// 32 stops at 128. Other lengths, such as 34 and 1001, do not follow that quotient.
TEST(RowDrivers, RowsPerTask) {
  const struct {
    int n, f64, f32;
  } cases[] = {{400, 40, 40},  {1000, 16, 16}, {34, 64, 128},  {8198, 8, 16}, {0, 64, 128},
               {32, 128, 128}, {1024, 16, 16}, {1050, 15, 15}, {45, 64, 128}, {2000, 8, 8},
               {20000, 1, 1},  {1001, 64, 64}, {4097, 8, 16}};
  for (const auto& c : cases) {
    EXPECT_EQ(rows_per_task_f64(c.n), c.f64) << "n=" << c.n;
    EXPECT_EQ(rows_per_task_f32(c.n), c.f32) << "n=" << c.n;
  }
}

TEST(RowDrivers, CopyRowsParallel) {
  const std::int64_t rows = 50, len = 7, stride = 10;
  std::vector<std::complex<float>> src(rows * len);
  // Each element carries its own index, negated in the imaginary part, so a misplaced row or
  // swapped parts cannot pass.
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = {float(i), -float(i)};
  std::vector<std::complex<float>> dst(rows * stride, {9, 9});
  copy_rows_parallel_c64(src.data(), rows, len, stride, dst.data());
  for (std::int64_t r = 0; r < rows; ++r) {
    for (std::int64_t k = 0; k < stride; ++k) {
      // The first 7 elements of a destination row come from the packed source; the other 3 must
      // keep their nines.
      const auto want = k < len ? src[r * len + k] : std::complex<float>(9, 9);
      ASSERT_EQ(dst[r * stride + k], want) << "row " << r << " element " << k;
    }
  }
  // Spreading packed rows out in place: row r's destination covers later rows' sources.
  std::vector<std::complex<float>> shared(rows * stride, {9, 9});
  // Row 1 moves from elements 7–13 to 10–16 and so covers the start of row 2's source at 14.
  // Copying first to last without a saved copy would spoil row 2.
  std::copy(src.begin(), src.end(), shared.begin());
  copy_rows_parallel_c64(shared.data(), rows, len, stride, shared.data());
  for (std::int64_t r = 0; r < rows; ++r) {
    // Only the copied elements are compared, because the gaps may still hold values of the packed
    // source.
    for (std::int64_t k = 0; k < len; ++k) {
      ASSERT_EQ(shared[r * stride + k], src[r * len + k]) << "in place, row " << r;
    }
  }

  std::vector<std::complex<double>> none(4, {3, 3});
  // With a row length of 0 nothing is read, so a null source is accepted, and nothing is written.
  copy_rows_parallel_c128(nullptr, 4, 0, 1, none.data());
  for (const auto& v : none) EXPECT_EQ(v, std::complex<double>(3, 3));
}

TEST(RowDrivers, ToComplexF32RoundsEachPart) {
  // 0.1 has no exact float, 1e300 is past the float range and −1e-300 is too small for it, so
  // these values cover rounding, overflow and underflow; 3.0 and 4.5 convert exactly.
  const std::complex<double> values[] = {{0.1, -0.2}, {1e300, -1e-300}, {3.0, 4.5}};
  const std::vector<std::complex<float>> out = to_complex_f32(values, values + 3);
  ASSERT_EQ(out.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(out[i], std::complex<float>(static_cast<float>(values[i].real()),
                                          static_cast<float>(values[i].imag())));
  }
  EXPECT_TRUE(to_complex_f32(values, values).empty());
}

}  // namespace
}  // namespace wispen
