// The base frame planners: the worked cases as one table, the size methods on hand-computed
// plans, and the invariants over a grid of lengths, precisions and requests.
#include "codegen/kernels/frame_plan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "codegen/kernels/fft_radix_plan.h"

namespace wispen {
namespace {

constexpr Precision kHalf = Precision::kHalf;
constexpr Precision kFloat = Precision::kFloat;
constexpr Precision kDouble = Precision::kDouble;

// A request of 0 leaves that choice to the planner. Everything but the precision, length, cap and
// requests is fixed or scaled from n, so a table row states just what it varies.
FramePlan pow2(Precision prec, int n, int cap, int ept_req = 0, int fpb_req = 0, int tpf_req = 0,
               int core_req = 0) {
  return make_pow2_frame_plan(prec, n, n / 4, n / 2, 10 * n, 37, ept_req, fpb_req, 0, 1e-10,
                              tpf_req, core_req, prec, cap);
}
// The thread request comes after the cap here, unlike in the power-of-two planner's argument list.
FramePlan ept(Precision prec, int n, int cap, int tpf_req = 0) {
  return make_ept_frame_plan(prec, n, n / 4, n / 2, 10 * n, 37, 0, 1e-10, prec, cap, tpf_req);
}

TEST(FramePlan, WorkedCases) {
  // In the power-of-two rows without a thread request, tpf * ept equals n / 2: 2048 float gives 64
  // * 16 = 1024. A four-step split multiplies to the same half length, as 128 * 256 = 32768 does
  // for 65536.
  const struct {
    const char* what;
    FramePlan plan;
    int ept, tpf, fpb;
    FrameCore core;
    int n1, n2;
  } cases[] = {
      {"512 float", pow2(kFloat, 512, 49152), 8, 32, 8, FrameCore::kWarp, 0, 0},
      {"1024 float", pow2(kFloat, 1024, 49152), 8, 64, 2, FrameCore::kCooleyTukey, 0, 0},
      {"2048 float", pow2(kFloat, 2048, 98304), 16, 64, 4, FrameCore::kEpt16, 0, 0},
      {"2048 half", pow2(kHalf, 2048, 98304), 8, 128, 1, FrameCore::kCooleyTukey, 0, 0},
      {"65536 float", pow2(kFloat, 65536, 98304), 16, 2048, 1, FrameCore::kFourStep, 128, 256},
      {"1000", ept(kFloat, 1000, 49152), 8, 128, 1, FrameCore::kMixed, 0, 0},
      {"1001", ept(kFloat, 1001, 49152), 8, 256, 1, FrameCore::kMixed, 0, 0},
      {"1024 core 3", pow2(kFloat, 1024, 98304, 0, 0, 0, 3), 8, 64, 4, FrameCore::kEpt16, 0, 0},
      {"34", ept(kFloat, 34, 49152), 8, 17, 1, FrameCore::kMixed, 0, 0},
      {"tpf 4096 pow2", pow2(kFloat, 1024, 49152, 0, 0, 4096, 1), 8, 4096, 1,
       FrameCore::kCooleyTukey, 0, 0},
      {"tpf 4096 ept", ept(kFloat, 1000, 49152, 4096), 8, 1024, 1, FrameCore::kMixed, 0, 0},
      {"ept 16 at 8", pow2(kFloat, 8, 49152, 16), 4, 1, 8, FrameCore::kCooleyTukey, 0, 0},
      {"odd too big", ept(kFloat, 20001, 49152), 8, 256, 1, FrameCore::kFourStep, 0, 0},
      {"even too big", ept(kFloat, 24000, 49152), 8, 256, 1, FrameCore::kFourStep, 100, 120},
      {"mel zero cap", ept(kFloat, 24000, 0), 8, 256, 1, FrameCore::kMixed, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.plan.ept, c.ept);
    EXPECT_EQ(c.plan.tpf, c.tpf);
    EXPECT_EQ(c.plan.fpb, c.fpb);
    EXPECT_EQ(c.plan.core, c.core);
    EXPECT_EQ(c.plan.n1, c.n1);
    EXPECT_EQ(c.plan.n2, c.n2);
  }
  // 8 bytes per complex float, 8 frames, and per frame 256 + 1 bins plus 256 >> 4 = 16 padding
  // slots.
  const FramePlan p512 = pow2(kFloat, 512, 49152);
  EXPECT_EQ(p512.fft_smem_bytes(), 8 * 8 * (256 + 1 + 16));
  // An odd length cannot be packed as n / 2 complex values, so 1001 uses the two-for-one form and
  // 1000 does not.
  EXPECT_TRUE(ept(kFloat, 1001, 49152).two_for_one);
  EXPECT_FALSE(ept(kFloat, 1000, 49152).two_for_one);
  EXPECT_EQ(ept(kFloat, 34, 49152).fft_smem_bytes(), 8 * (17 + 18));
}

// A double plan whose padded frame plus staged twiddles exceeds the cap reads the global table:
// the staged count TWN drops to 0 and the fpb search stops counting twiddles.
TEST(FramePlan, DoubleTwiddlesGoGlobal) {
  const FramePlan fits = pow2(kDouble, 1024, 98304);
  EXPECT_TRUE(fits.twiddles_staged);
  EXPECT_FALSE(fits.twiddles_global);
  // The sum is 2177 padded bins plus 2048 + 1024 twiddles, 83984 bytes in all. The bins alone take
  // 34832 bytes and fit under the cap, so moving the twiddles out is enough for one frame.
  const FramePlan global = pow2(kDouble, 4096, 49152);  // 16 * (4096 + 128 + 1024 + 1) > 49152
  // Staged stays true when the table goes global, so code that sizes the staged area has to test
  // both flags.
  EXPECT_TRUE(global.twiddles_staged);
  EXPECT_TRUE(global.twiddles_global);
  EXPECT_EQ(global.fft_smem_bytes(), 16 * global.fpb * global.padded_bins());
  EXPECT_EQ(fits.fft_smem_bytes(), 16 * (fits.fpb * fits.padded_bins() + 512 + 256));
  EXPECT_FALSE(pow2(kFloat, 4096, 49152).twiddles_staged);
}

TEST(FramePlan, SizeMethods) {
  FramePlan p = pow2(kFloat, 1024, 49152);  // fpb 2, tpf 64
  EXPECT_EQ(p.padded_bins(), 513 + 32);
  // Shift 0 turns the padding off; shift 4 adds one slot per 16 bins, 512 >> 4 = 32.
  p.shp_shift = 0;
  EXPECT_EQ(p.padded_bins(), 513);
  p.shp_shift = 4;
  EXPECT_EQ(p.block_smem_bytes(), p.fft_smem_bytes());
  p.feature = 0;
  // With feature 0 each frame adds two floats per thread and 513 bins: 8 * (128 + 513) = 5128
  // bytes on top of the FFT buffer.
  EXPECT_EQ(p.block_smem_bytes(), 4 * 2 * (2 * 64 + 513) + p.fft_smem_bytes());
  p.feature = 4;
  p.contrast_scratch = 40;
  // Feature 4 swaps the per-thread part for contrast_scratch: 8 * (40 + 513) = 4424 bytes.
  EXPECT_EQ(p.block_smem_bytes(), 4 * 2 * (40 + 513) + p.fft_smem_bytes());

  FramePlan m = ept(kDouble, 1000, 98304);
  m.rsp_pad = true;
  // The padded mixed buffer holds 500 points, 500 / 16 = 31 padding slots and one more, at 16
  // bytes each.
  EXPECT_EQ(m.fft_smem_bytes(), 16 * (500 + 31 + 1));

  // Groups are radix-2 stages per pass. They sum to log2(n / 2) and are capped by log2(ept), with
  // a short last group for the remainder: 2048 has 10 stages, so 3, 3, 3, 1 or 4, 4, 2. At ept 1 a
  // pass still takes one stage.
  const struct {
    int n, ept;
    std::vector<int> groups;
  } passes[] = {{1024, 8, {3, 3, 3}}, {2048, 8, {3, 3, 3, 1}}, {2048, 16, {4, 4, 2}}, {4, 1, {1}}};
  for (const auto& c : passes) {
    FramePlan q;
    q.n_fft = c.n;
    q.ept = c.ept;
    EXPECT_EQ(q.ct_pass_groups(), c.groups) << c.n << " " << c.ept;
  }
}

// Invariants of every plan over powers of two, composites, odd lengths, primes and lengths that
// need Bluestein's algorithm, each precision, several caps and requests.
TEST(FramePlan, InvariantsOverAGrid) {
  const int pow2s[] = {2, 4, 8, 16, 64, 256, 512, 1024, 2048, 4096, 16384, 65536, 262144};
  const int others[] = {6, 34, 41, 82, 94, 100, 400, 1000, 1001, 1009, 4097, 7919, 24000, 44100};
  const int caps[] = {0, 4096, 49152, 98304, 232448};
  // Columns are ept, fpb, tpf and core requests. Values such as fpb 9 or tpf 7 are not powers of
  // two, and the plan must still meet the checks below.
  const int reqs[][4] = {{0, 0, 0, 0}, {16, 3, 64, 1}, {4, 8, 0, 2}, {0, 0, 0, 3}, {32, 9, 7, 5}};
  for (const Precision prec : {kHalf, kFloat, kDouble}) {
    for (const int cap : caps) {
      std::vector<FramePlan> plans;
      for (const int n : pow2s) {
        for (const auto& r : reqs) plans.push_back(pow2(prec, n, cap, r[0], r[1], r[2], r[3]));
      }
      for (const int n : others) {
        plans.push_back(ept(prec, n, cap));
        plans.push_back(ept(prec, n, cap, 48));
      }
      for (const FramePlan& p : plans) {
        SCOPED_TRACE(::testing::Message()
                     << "n " << p.n_fft << " cap " << cap << " prec " << static_cast<int>(prec));
        EXPECT_GE(p.ept, 1);
        EXPECT_GE(p.tpf, 1);
        EXPECT_GE(p.fpb, 1);
        EXPECT_EQ(p.in_prec, prec);
        EXPECT_EQ(p.n1 == 0, p.n2 == 0);
        // The implication runs one way: a four-step plan may have no split, as 20001 shows in the
        // worked cases.
        if (p.n1 != 0) {
          EXPECT_EQ(p.core, FrameCore::kFourStep);
          // Two-for-one plans transform the full length, the others the packed half: 24000 splits
          // 12000 into 100 * 120.
          const int len = p.two_for_one ? p.n_fft : p.n_fft / 2;
          EXPECT_EQ(p.n1 * p.n2, len);
          EXPECT_LE(p.n1, p.n2);
        }
      }
    }
  }
}

}  // namespace
}  // namespace wispen
