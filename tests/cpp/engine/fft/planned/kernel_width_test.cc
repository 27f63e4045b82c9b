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
#include <type_traits>
#include <vector>

#include "common/os/cpu_features.h"
#include "engine/fft/length_predicates.h"
#include "engine/fft/planned/execute.h"
#include "engine/fft/planned/kernels.h"
#include "engine/fft_reference.h"

namespace wispen {
namespace {

using simd::KernelWidth;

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
std::vector<std::complex<Real>> transform_at_width(const std::vector<std::complex<Real>>& x,
                                                   bool inverse, Real scale, KernelWidth width) {
  const WidthScope scope(width);
  const int n = static_cast<int>(x.size());
  std::vector<std::complex<Real>> out(n), a(n), b(n);
  const FftPremultiplier<Real> none;
  fft_execute<Real>(x.data(), out.data(), n, fft_plan<Real>(n, inverse), inverse, scale, a.data(),
                    b.data(), &none);
  return out;
}

template <class Real>
void compare_transform_widths(int n, const std::vector<testing::LComplex>& x,
                              std::ostringstream& failures) {
  const auto input = testing::to_precision<Real>(x);
  for (bool inverse : {false, true}) {
    // A scale of 1 and another one: the stages have a separate form for each.
    for (Real scale : {Real(1), static_cast<Real>(1.0 / n)}) {
      const auto narrow = transform_at_width<Real>(input, inverse, scale, KernelWidth::k256);
      const auto wide = transform_at_width<Real>(input, inverse, scale, KernelWidth::k512);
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
  for (int n = 16; n <= testing::kFastLengthSweepEnd; ++n) {
    if (is_fast_length(n)) lengths.push_back(n);
  }
  for (int n : {65536, 131072, 262144, 1 << 20, 30030, 1025024}) lengths.push_back(n);
  std::ostringstream failures;
  for (int n : lengths) {
    const auto x = testing::random_row(n, static_cast<std::uint32_t>(n));
    compare_transform_widths<double>(n, x, failures);
    compare_transform_widths<float>(n, x, failures);
  }
  EXPECT_EQ(failures.str(), "");
}

// The power-of-two first passes called directly at both widths, with what the transform's
// sweep above does not reach: the premultiplier (none, per lane, complex) and group counts
// that leave 256-bit vectors of groups after the 512-bit ones (the transform runs a first pass
// at 512 bits only when no group is left to the scalar lanes). The tables are random values;
// the two widths must agree bit for bit whatever they hold.
template <class Real>
void compare_first_passes(std::ostringstream& failures) {
  using C = std::complex<Real>;
  constexpr int kTable = 4096;
  const auto tw_row = testing::to_precision<Real>(testing::random_row(kTable, 3));
  const auto pre_row = testing::to_precision<Real>(testing::random_row(64 * 32, 4));
  const Real* tw1 = reinterpret_cast<const Real*>(tw_row.data());
  const Real* tw2 = tw1 + kTable;
  // Per-lane factors as they come; a complex factor holds each of its parts twice.
  const Real* lanes = reinterpret_cast<const Real*>(pre_row.data());
  std::vector<Real> dup_re(2 * pre_row.size()), dup_im(2 * pre_row.size());
  for (std::size_t k = 0; k < pre_row.size(); ++k) {
    dup_re[2 * k] = dup_re[2 * k + 1] = pre_row[k].real();
    dup_im[2 * k] = dup_im[2 * k + 1] = pre_row[k].imag();
  }
  for (int radix : {4, 8, 16, 64}) {
    constexpr int kWide = 64 / (2 * sizeof(Real)), kNarrow = kWide / 2;
    // A single group too where the transform runs it at 512 bits: the 16-point row has its own
    // 512-bit form (the other single groups are scalar code, left to the compiler's choices).
    for (int groups : {1, kWide, kWide + kNarrow, 2 * kWide, 3 * kWide + kNarrow}) {
      if (groups == 1 && radix != 16) continue;
      const int n = radix * groups;
      const auto x = testing::to_precision<Real>(testing::random_row(n, radix + groups));
      for (int mode = 0; mode < 3; ++mode) {
        const Real* re = mode == 0 ? nullptr : mode == 1 ? lanes : dup_re.data();
        const Real* im = mode == 2 ? dup_im.data() : nullptr;
        for (bool inverse : {false, true}) {
          const RotationMask mask = rotation_mask<Real>(inverse);
          const Real scale = inverse ? static_cast<Real>(1.0 / n) : Real(1);
          std::vector<C> narrow(n), wide(n);
          auto run = [&](auto bits, C* out) {
            constexpr int kBits = decltype(bits)::value;
            if (radix == 4)
              radix4_first_pass<Real, kBits>(x.data(), out, n, &mask, inverse, re, im);
            if (radix == 8)
              radix8_first_pass<Real, kBits>(x.data(), out, n, &mask, inverse, re, im);
            if (radix == 16) {
              radix16_first_pass<Real, kBits>(x.data(), out, n, tw1, &mask, inverse, scale, re, im);
            }
            if (radix == 64) {
              radix64_first_pass<Real, kBits>(x.data(), out, n, tw1, tw2, &mask, scale, re, im);
            }
          };
          run(std::integral_constant<int, 256>{}, narrow.data());
          run(std::integral_constant<int, 512>{}, wide.data());
          if (std::memcmp(narrow.data(), wide.data(), n * sizeof(C)) != 0) {
            failures << " radix " << radix << " groups " << groups << " premultiplier " << mode
                     << (inverse ? " inverse " : " forward ") << sizeof(Real) * 8 << "-bit;";
          }
        }
      }
    }
  }
}

TEST(KernelWidth, FirstPassesGiveTheSameBitsWithPremultipliersAndPartBlocks) {
  if (!has_512()) GTEST_SKIP() << "no AVX-512 F/DQ/VL here: only the 256-bit kernels can run";
  std::ostringstream failures;
  compare_first_passes<double>(failures);
  compare_first_passes<float>(failures);
  EXPECT_EQ(failures.str(), "");
}

// The accuracy bound at the 256-bit width on a few lengths of each stage form (the other
// tests of the transform run at the process's width, the 512-bit one on such a processor).
TEST(KernelWidth, NarrowWidthMeetsTheAccuracyBound) {
  for (int n : {64, 256, 1024, 4096, 32768, 1000, 10000, 30030}) {
    const auto x = testing::random_row(n, 11);
    for (bool inverse : {false, true}) {
      const auto ref = testing::reference_dft(x, inverse);
      const auto d = transform_at_width<double>(testing::to_precision<double>(x), inverse, 1.0,
                                                KernelWidth::k256);
      const auto f = transform_at_width<float>(testing::to_precision<float>(x), inverse, 1.0f,
                                               KernelWidth::k256);
      EXPECT_LE(testing::relative_error(d.data(), ref), testing::tolerance<double>()) << n;
      EXPECT_LE(testing::relative_error(f.data(), ref), testing::tolerance<float>()) << n;
    }
  }
}

}  // namespace
}  // namespace wispen
