// The planned transform at both kernel widths: the 512-bit stages must give the same bits as
// the 256-bit ones on every fast length of the sweep (so every other test's outcome, run at
// the process's width, holds at both), and the width hook must refuse a width the processor
// cannot run.
#include "engine/simd/kernel_width.h"

#include <gtest/gtest.h>

#include <complex>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

#include "common/os/cpu_features.h"
#include "engine/fft/length_predicates.h"
#include "engine/fft/planned/execute.h"
#include "engine/fft_reference.h"

namespace wispen {
namespace {

using simd::KernelWidth;

#ifdef WISPEN_SANITIZER_BUILD
constexpr int kSweepEnd = 2500;
#else
constexpr int kSweepEnd = 20000;
#endif

// Runs the body at one width and puts the process's width back afterwards.
class WidthScope {
 public:
  explicit WidthScope(KernelWidth width) : saved_(simd::kernel_width()) {
    ok_ = simd::force_kernel_width_for_tests(width);
  }
  ~WidthScope() { simd::force_kernel_width_for_tests(saved_); }
  bool ok() const { return ok_; }

 private:
  KernelWidth saved_;
  bool ok_ = false;
};

template <class Real>
std::vector<std::complex<Real>> transform(const std::vector<std::complex<Real>>& x, bool inverse,
                                          Real scale, KernelWidth width) {
  const WidthScope scope(width);
  const int n = static_cast<int>(x.size());
  std::vector<std::complex<Real>> out(n), a(n), b(n);
  const FftPremultiplier<Real> none;
  fft_execute<Real>(x.data(), out.data(), n, fft_plan<Real>(n, inverse), inverse, scale, a.data(),
                    b.data(), &none);
  return out;
}

template <class Real>
void compare_widths(int n, const std::vector<testing::LComplex>& x, std::ostringstream& failures) {
  const auto input = testing::to_precision<Real>(x);
  for (bool inverse : {false, true}) {
    // A scale of 1 and another one: the stages have a separate form for each.
    for (Real scale : {Real(1), static_cast<Real>(1.0 / n)}) {
      const auto narrow = transform<Real>(input, inverse, scale, KernelWidth::k256);
      const auto wide = transform<Real>(input, inverse, scale, KernelWidth::k512);
      if (std::memcmp(narrow.data(), wide.data(), narrow.size() * sizeof(narrow[0])) != 0) {
        failures << " n=" << n << (inverse ? " inverse" : " forward") << " scale " << scale << " "
                 << sizeof(Real) * 8 << "-bit;";
      }
    }
  }
}

bool has_512() {
  const WidthScope probe(KernelWidth::k512);
  return probe.ok();
}

TEST(KernelWidth, ChosenFromTheProcessor) {
  const KernelWidth width = simd::kernel_width();
  std::printf("kernel width of this process: %s\n", simd::kernel_width_name(width));
  EXPECT_EQ(width == KernelWidth::k512, cpu_supports_avx512_f_dq_vl());
  EXPECT_EQ(has_512(), cpu_supports_avx512_f_dq_vl());
  EXPECT_EQ(simd::kernel_width(), width);  // the probe put it back
  const WidthScope narrow(KernelWidth::k256);
  EXPECT_TRUE(narrow.ok());
  EXPECT_EQ(simd::kernel_width(), KernelWidth::k256);
}

TEST(KernelWidth, BothWidthsGiveTheSameBitsOnEveryFastLength) {
  if (!has_512()) GTEST_SKIP() << "no AVX-512 F/DQ/VL here: only the 256-bit kernels can run";
  std::printf("comparing the 256-bit and the 512-bit kernels\n");
  std::vector<int> lengths;
  for (int n = 16; n <= kSweepEnd; ++n) {
    if (is_fast_length(n)) lengths.push_back(n);
  }
  for (int n : {65536, 262144, 1 << 20, 30030, 1025024}) lengths.push_back(n);
  std::ostringstream failures;
  for (int n : lengths) {
    const auto x = testing::random_row(n, static_cast<std::uint32_t>(n));
    compare_widths<double>(n, x, failures);
    compare_widths<float>(n, x, failures);
  }
  EXPECT_EQ(failures.str(), "");
}

// The accuracy bound at the 256-bit width on a few lengths of each stage form (the other
// tests of the transform run at the process's width, the 512-bit one on such a processor).
TEST(KernelWidth, NarrowWidthMeetsTheAccuracyBound) {
  for (int n : {64, 256, 1024, 4096, 32768, 1000, 10000, 30030}) {
    const auto x = testing::random_row(n, 11);
    for (bool inverse : {false, true}) {
      const auto ref = testing::reference_dft(x, inverse);
      const auto d =
          transform<double>(testing::to_precision<double>(x), inverse, 1.0, KernelWidth::k256);
      const auto f =
          transform<float>(testing::to_precision<float>(x), inverse, 1.0f, KernelWidth::k256);
      EXPECT_LE(testing::relative_error(d.data(), ref), testing::tolerance<double>()) << n;
      EXPECT_LE(testing::relative_error(f.data(), ref), testing::tolerance<float>()) << n;
    }
  }
}

}  // namespace
}  // namespace wispen
