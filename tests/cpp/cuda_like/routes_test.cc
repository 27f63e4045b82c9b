// Routing rules and finished frame plans on the stand-in driver, with the opt-in shared-memory
// attribute (97) chosen per case: the worked cases as tables, the limit asked at every call,
// and the rules recomputed independently over every length.
#include "cuda_like/routes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "codegen/kernels/fft_radix_plan.h"
#include "cuda_like/deterministic.h"
#include "engine/fft/bluestein.h"
#include "pool_fixture.h"

namespace wispen {
namespace {

using test::standin;

class Routes : public test::DriverTest {
 protected:
  void TearDown() override {
    standin().set_attribute(0, 97, test::kDefaultOptIn);
    set_deterministic_mode(false);
    test::DriverTest::TearDown();
  }
  // Device 0 reporting `limit` as its opt-in shared memory; a negative limit makes the query
  // fail once.
  device_handle_t device_with(int limit) {
    const device_handle_t dev = ensure_device(0);
    if (limit < 0) {
      standin().set_attribute(0, 97, test::kDefaultOptIn);
      standin().fail("cuDeviceGetAttribute", 1, 0, 1);
    } else {
      standin().set_attribute(0, 97, limit);
    }
    return dev;
  }
};

// Largest prime factor from a sieve, an independent reading of the Bluestein rule.
TEST(NeedsBluestein, EveryLengthUpTo100000) {
  constexpr int kMax = 100000;
  std::vector<int> lpf(kMax + 1, 0);
  for (int p = 2; p <= kMax; ++p) {
    if (lpf[p] != 0) continue;
    for (int m = p; m <= kMax; m += p) lpf[m] = p;  // later primes overwrite: the largest stays
  }
  for (int n = 0; n <= kMax; ++n) {
    const bool pow2 = (n & (n - 1)) == 0;
    const bool expect = !pow2 && lpf[n] > 6.0 * std::log2(2.0 * n);
    ASSERT_EQ(needs_bluestein(n), expect) << n;
  }
  const struct {
    int n;
    bool bluestein;
  } cases[] = {{0, false},         {1, false},
               {3, false},         {37, false},
               {41, true},         {82, false},
               {94, true},         {1000, false},
               {1009, true},       {4097, true},
               {4096, false},      {1 << 30, false},
               {2147483647, true}, {-2147483647 - 1, false}};
  for (const auto& c : cases) EXPECT_EQ(needs_bluestein(c.n), c.bluestein) << c.n;
}

TEST_F(Routes, CoopRaderEligibleWorkedCases) {
  const struct {
    int n;
    bool is_double;
    int limit;
    bool eligible;
  } cases[] = {{9, false, 49152, true},     {25, false, 49152, true},   {29, false, 49152, true},
               {31, false, 49152, true},    {37, false, 49152, true},   {61, false, 49152, true},
               {97, false, 49152, true},    {127, false, 49152, true},  {47, false, 49152, false},
               {53, false, 49152, false},   {51, false, 49152, true},   {57, false, 49152, true},
               {289, false, 49152, false},  {3375, false, 49152, true}, {3375, true, 49152, false},
               {6561, false, 49152, false}, {3375, true, 0, false},     {3375, true, 57376, true},
               {3375, true, -1, false}};
  for (const auto& c : cases) {
    device_with(c.limit);
    EXPECT_EQ(coop_rader_eligible(c.n, c.is_double), c.eligible)
        << c.n << " double " << c.is_double << " limit " << c.limit;
  }
}

// Every odd length up to 7000 in both precisions against the rule read independently: the
// byte need, then a split into a per-thread factor of 5..25, or else a leftover (after the
// standard radices) that is 1 or a prime whose predecessor the trial factorisation consumes.
TEST_F(Routes, CoopRaderEligibleOverOddLengths) {
  device_with(49152);
  for (const bool is_double : {false, true}) {
    for (int n = 9; n < 7000; n += 2) {
      const std::int64_t need =
          (n / 16 + n + rader_scratch_elems(n) + 1) * static_cast<std::int64_t>(is_double ? 16 : 8);
      bool expect = false;
      if (need <= 49152) {
        int e = 0;
        std::vector<int> seq;
        if (find_split_with_small_radices(n, 5, 25, e, seq)) {
          expect = true;
        } else {
          // Strip the standard radices; what is left must be 1, a radix <= 16, or a prime whose
          // predecessor has no prime factor above sqrt of itself left over.
          int rest = n;
          for (const int c : fft_radix_candidates(false)) {
            while (rest % c == 0) rest /= c;
          }
          bool prime = rest > 1;
          for (int d = 2; d * d <= rest; ++d) prime = prime && rest % d != 0;
          int left = 1;
          expect = rest <= 16 || (prime && (prime_factorize(rest - 1, left), left == 1));
        }
      }
      ASSERT_EQ(coop_rader_eligible(n, is_double), expect) << n << " " << is_double;
    }
  }
}

// Even lengths and lengths up to 8 are answered without asking the driver anything; any other
// length selects device 0 and leaves it current.
TEST_F(Routes, CoopRaderShortCutsAndDeviceZero) {
  standin().clear_log();
  for (const int n : {7, 8, 2, 1, 0, -3, 4096, 1000}) EXPECT_FALSE(coop_rader_eligible(n, false));
  EXPECT_EQ(standin().log_size(), 0u);
  ensure_device(1);
  ASSERT_EQ(current_device_ordinal(), 1);
  EXPECT_TRUE(coop_rader_eligible(9, false));
  EXPECT_EQ(current_device_ordinal(), 0);
  EXPECT_GE(calls("cuDeviceGetAttribute"), 1);
}

TEST_F(Routes, RouteFitsSmem) {
  const struct {
    int n_fft;
    Precision prec;
    int limit;
    bool fits;
  } cases[] = {{16384, Precision::kFloat, 49152, false},  {16384, Precision::kFloat, 98304, true},
               {16384, Precision::kFloat, 0, false},      {16384, Precision::kFloat, -1, false},
               {12288, Precision::kFloat, -1, true},      {4097, Precision::kFloat, 1 << 30, false},
               {8194, Precision::kFloat, 1 << 30, false}, {8194, Precision::kHalf, 49152, false},
               {1000, Precision::kDouble, 49152, true},   {34, Precision::kDouble, 49152, true}};
  for (const auto& c : cases) {
    const device_handle_t dev = device_with(c.limit);
    EXPECT_EQ(route_fits_smem(c.n_fft, c.prec, dev), c.fits) << c.n_fft << " " << c.limit;
  }
}

// The variant word, the Bluestein correction and the limit asked at every call.
TEST_F(Routes, StftPlanFinishing) {
  const struct {
    int n_fft;
    std::int32_t var;
    int limit;
    int shp_shift;
    bool rsp_pad;
    FrameCore core;
  } cases[] = {
      {1024, 240, 49152, 0, false, FrameCore::kCooleyTukey},
      {1024, 48, 49152, 3, false, FrameCore::kCooleyTukey},
      {1024, 0, 49152, 4, false, FrameCore::kCooleyTukey},
      {1000, 4, 49152, 4, true, FrameCore::kMixed},
      {34, 4, 49152, 4, false, FrameCore::kMixed},
      {82, 0, 49152, 4, false, FrameCore::kFourStep},
      {65536, 0, 98304, 4, false, FrameCore::kFourStep},
      {65536, 0, -1, 4, false, FrameCore::kFourStep},
      {2048, 0, 98304, 4, false, FrameCore::kEpt16},
      {0, 0, 49152, 4, false, FrameCore::kCooleyTukey},
      {1, 0, 49152, 4, false, FrameCore::kCooleyTukey},
  };
  for (const auto& c : cases) {
    const device_handle_t dev = device_with(c.limit);
    const long before = calls("cuDeviceGetAttribute");
    const FramePlan p = make_stft_frame_plan(Precision::kFloat, c.n_fft, 256, 512, 44100, 100, 2,
                                             1e-10, dev, ShapeHint{0, 0, 0, 0, c.var});
    SCOPED_TRACE(::testing::Message() << "n_fft " << c.n_fft << " var " << c.var);
    EXPECT_EQ(calls("cuDeviceGetAttribute"), before + 1);
    EXPECT_EQ(p.shp_shift, c.shp_shift);
    EXPECT_EQ(p.rsp_pad, c.rsp_pad);
    EXPECT_EQ(p.core, c.core);
    EXPECT_EQ(p.output_kind, 2);
    EXPECT_EQ(p.out_prec, Precision::kFloat);
  }
  // 65536 at 49152 bytes (the failed query): the split of the half-length FFT fits that limit.
  const FramePlan big = make_stft_frame_plan(Precision::kFloat, 65536, 256, 0, 0, 1, 0, 0.0,
                                             device_with(-1), ShapeHint{});
  EXPECT_EQ(big.n1 * big.n2, 32768);
  EXPECT_LE(fft_smem_bytes(big.n2, Precision::kFloat), 49152);
}

TEST_F(Routes, MelPlanFinishing) {
  const device_handle_t dev = device_with(49152);
  const FramePlan p = make_mel_frame_plan(Precision::kFloat, 2048, 512, 1024, 22050, 40, 2, 1e-10,
                                          128, 2.9, dev, ShapeHint{});
  EXPECT_EQ(p.core, FrameCore::kEpt16);
  EXPECT_EQ(p.fpb, 3);
  EXPECT_EQ(p.mel_smem_bytes(false, 8), 38436);
  EXPECT_EQ(p.n_mels, 128);
  EXPECT_EQ(p.power, 2);
  FramePlan four = p;
  four.fpb = 4;
  EXPECT_EQ(four.mel_smem_bytes(false, 8), 51248);

  for (const int limit : {0, 4096, 49152, 1 << 20}) {
    const FramePlan m = make_mel_frame_plan(Precision::kFloat, 1000, 250, 500, 22050, 40, 2, 1e-10,
                                            64, 1.0, device_with(limit), ShapeHint{});
    EXPECT_EQ(m.core, FrameCore::kMixed) << limit;
    EXPECT_EQ(m.n1, 0);
    EXPECT_EQ(m.fpb, 1);
    EXPECT_EQ(m.power, 1);
    // The mixed work area plus one real power spectrum.
    EXPECT_EQ(m.mel_smem_bytes(true, 8), m.block_smem_bytes() + 4 * 501);
  }
  const FramePlan odd = make_mel_frame_plan(Precision::kFloat, 1001, 250, 500, 22050, 40, 2, 1e-10,
                                            64, 2.0, device_with(49152), ShapeHint{});
  EXPECT_EQ(odd.mel_smem_bytes(true, 8), odd.block_smem_bytes() + 4 * 2 * 501);
  const FramePlan blue = make_mel_frame_plan(Precision::kFloat, 82, 20, 41, 2000, 40, 2, 1e-10, 16,
                                             2.0, device_with(49152), ShapeHint{});
  EXPECT_EQ(blue.core, FrameCore::kFourStep);

  // The power is truncated toward zero; out-of-range values saturate instead of being undefined.
  const struct {
    double power;
    int code;
  } powers[] = {{2.9, 2},
                {1.0, 1},
                {0.5, 0},
                {-1.5, -1},
                {1e300, 2147483647},
                {-1e300, -2147483647 - 1},
                {std::nan(""), 2}};
  for (const auto& c : powers) {
    EXPECT_EQ(make_mel_frame_plan(Precision::kFloat, 512, 128, 0, 0, 1, 2, 1e-10, 8, c.power, dev,
                                  ShapeHint{})
                  .power,
              c.code)
        << c.power;
  }

  // Lowering stops at one frame even when one frame does not fit.
  const FramePlan tiny = make_mel_frame_plan(Precision::kDouble, 4096, 512, 0, 0, 1, 2, 1e-10, 8,
                                             2.0, device_with(1024), ShapeHint{0, 8, 0, 1, 0});
  EXPECT_EQ(tiny.fpb, 1);
}

TEST_F(Routes, DefaultAdjointPlan) {
  const struct {
    Precision prec;
    std::optional<WindowKind> kind;
    int window_mode;
  } cases[] = {{Precision::kFloat, WindowKind::kHann, 1},
               {Precision::kFloat, WindowKind::kHamming, 2},
               {Precision::kFloat, WindowKind::kBlackman, 3},
               {Precision::kFloat, WindowKind::kNuttall, 0},
               {Precision::kFloat, std::nullopt, 0},
               {Precision::kHalf, WindowKind::kHann, 1},
               {Precision::kDouble, WindowKind::kHann, 0},
               {Precision::kDouble, WindowKind::kBlackman, 0}};
  standin().clear_log();
  for (const bool deterministic : {false, true}) {
    set_deterministic_mode(deterministic);
    for (const auto& c : cases) {
      WindowArg window;
      window.kind = c.kind;
      const FramePlan p = default_adjoint_plan(c.prec, 1024, 256, 77, window);
      EXPECT_EQ(p.window_mode, c.window_mode);
      EXPECT_EQ(p.deterministic, deterministic);
      EXPECT_EQ(p.prec, c.prec);
      EXPECT_EQ(p.in_prec, c.prec);
      EXPECT_EQ(p.out_prec, c.prec);
      EXPECT_EQ(p.n_fft, 1024);
      EXPECT_EQ(p.hop, 256);
      EXPECT_EQ(p.n_frames, 77);
      EXPECT_EQ(p.pad, 256);
      EXPECT_EQ(p.ept, 8);
      EXPECT_EQ(p.tpf, 32);
      EXPECT_EQ(p.fpb, 1);
      EXPECT_EQ(p.feature, -1);
      EXPECT_EQ(p.power, 2);
      EXPECT_EQ(p.eps, 1e-10);
      EXPECT_EQ(p.core, FrameCore::kCooleyTukey);
      EXPECT_EQ(p.shp_shift, 4);
      EXPECT_FALSE(p.twiddles_staged || p.twiddles_global || p.two_for_one || p.rsp_pad);
    }
  }
  EXPECT_EQ(standin().log_size(), 0u);  // no planner, no driver
}

// Finished plans over a grid of frame lengths: powers of two, composites, odd lengths, primes,
// lengths whose FFT needs Bluestein's algorithm and the CPU engine's Bluestein padded lengths,
// each precision, with hints; one limit query per plan; the invariants of every plan.
TEST_F(Routes, FinishedPlansOverAGrid) {
  std::vector<int> lengths{2, 64, 512, 2048, 65536, 6, 34, 100, 1000, 1001, 1009, 4097, 7919, 82};
  for (const int n : {41, 97, 1009, 4099}) {
    lengths.push_back(2 * n);
    lengths.push_back(bluestein_length(n));
  }
  const ShapeHint hints[] = {{}, {16, 3, 0, 3, 4}, {4, 0, 48, 1, 0x30}, {0, 9, 0, 2, 0xf4}};
  const device_handle_t dev = device_with(49152);
  for (const Precision prec : {Precision::kHalf, Precision::kFloat, Precision::kDouble}) {
    for (const int n : lengths) {
      for (const ShapeHint& hint : hints) {
        for (const bool mel : {false, true}) {
          const long before = calls("cuDeviceGetAttribute");
          const FramePlan p =
              mel ? make_mel_frame_plan(prec, n, n / 4, n / 2, 8 * n, 9, 2, 1e-10, 40, 2.0, dev,
                                        hint)
                  : make_stft_frame_plan(prec, n, n / 4, n / 2, 8 * n, 9, 2, 1e-10, dev, hint);
          SCOPED_TRACE(::testing::Message() << "n " << n << " mel " << mel << " var " << hint.var);
          EXPECT_EQ(calls("cuDeviceGetAttribute"), before + 1);
          EXPECT_GE(p.ept, 1);
          EXPECT_GE(p.tpf, 1);
          EXPECT_GE(p.fpb, 1);
          EXPECT_EQ(p.n1 == 0, p.n2 == 0);
          if (p.n1 != 0) {
            EXPECT_EQ(p.core, FrameCore::kFourStep);
          }
          const int len = p.two_for_one ? n : n / 2;
          if ((n & (n - 1)) != 0 && needs_bluestein(len)) {
            EXPECT_EQ(p.core, FrameCore::kFourStep);
          }
          if (p.rsp_pad) {
            EXPECT_EQ(rader_scratch_elems(len), 0);
          }
          const int s = (hint.var >> 4) & 15;
          EXPECT_EQ(p.shp_shift, s == 0 ? 4 : s == 15 ? 0 : s);
          if (mel && (n & (n - 1)) == 0 && p.fpb > 1) {
            EXPECT_LE(p.mel_smem_bytes(false, complex_elem_bytes(prec)), 49152);
          }
        }
      }
    }
  }
}

TEST(DeterministicMode, OffAtStart) {
  EXPECT_FALSE(deterministic_mode());
}

}  // namespace
}  // namespace wispen
