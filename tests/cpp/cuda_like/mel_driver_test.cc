// The mel driver and its filter-bank tables. The sparse builder against hand-made rows; the
// device tables (identity by content, half weights against the processor's conversion, names
// with the device); and, through an executor that records launches and runs nothing, the fused
// launch's geometry and arguments, a repeated call as one launch, the keys (eps only for dB,
// "magnitude" sharing the power text), the framed route's launch order and 65535-row chunks,
// and every mel text of a sample of calls compiled by the real NVRTC for compute_75 and sm_86.
#include "cuda_like/ops/mel/mel_driver.h"

#include <gtest/gtest.h>
#include <immintrin.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "codegen/kernels/framed/melred_kernel.h"
#include "codegen/kernels/framed/rsplit_kernel.h"
#include "codegen/kernels/framed/smode_kernel.h"
#include "cuda/nvrtc_api.h"
#include "cuda/nvrtc_compile.h"
#include "cuda_like/ops/stft/framed_stft_routes.h"
#include "cuda_like/tables.h"
#include "kernel_dialect.h"
#include "nvrtc_check.h"
#include "pool_fixture.h"
#include "recording_fixture.h"

namespace wispen {
namespace {

// Follows a filter bank from dense rows to launch arguments. build_sparse_filterbank turns the
// rows into host arrays, filterbank_tables keeps them on the device under their content, and the
// driver tests compare those device addresses with the pointers of recorded launches. The
// MelDriver tests read seen_, which grows with each recorded launch, so it is cleared before the
// calls whose launches are counted. Expected geometry is worked out from the plan or by hand, and
// the last test compiles the kernel texts without launching them.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// (row values, lo, span weights, b0, w0): one band of a bank of six bins.
struct RowCase {
  std::vector<double> row;
  // First bin of the span, or 0 when the row has no span; the empty w tells that case from a span
  // that really starts at bin 0.
  std::int32_t lo;
  // Weights from the first to the last bin that counts, with the zeros between them kept.
  std::vector<double> w;
  // For each bin the band that weights it, or -1. Zeros inside the span get -1 too, so this map is
  // tighter than the span.
  std::vector<std::int32_t> b0;
  std::vector<double> w0;
};

TEST(MelSparseBuilder, OneBandRows) {
  // In the third row bins 1 and 4 are set, so the span is 1 to 4 with weights 2, 0, 0, 3, yet b0
  // names the band only at those two bins. A NaN neither opens nor closes a span and gets no b0
  // entry, but one lying inside a span stays in w, as the fourth row shows.
  const std::vector<RowCase> cases = {
      {{0, 0, 0.5, 1, 0.5, 0}, 2, {0.5, 1, 0.5}, {-1, -1, 0, 0, 0, -1}, {0, 0, 0.5, 1, 0.5, 0}},
      {{0, 0, 0, 0, 0, 0}, 0, {}, {-1, -1, -1, -1, -1, -1}, {0, 0, 0, 0, 0, 0}},
      {{0, 2, 0, 0, 3, 0}, 1, {2, 0, 0, 3}, {-1, 0, -1, -1, 0, -1}, {0, 2, 0, 0, 3, 0}},
      {{-1, 0, kNaN, 0, 0, 4},
       0,
       {-1, 0, kNaN, 0, 0, 4},
       {0, -1, -1, -1, -1, 0},
       {-1, 0, 0, 0, 0, 4}},
      {{kNaN, 0, 0, 0, 0, kNaN}, 0, {}, {-1, -1, -1, -1, -1, -1}, {0, 0, 0, 0, 0, 0}},
  };
  for (const RowCase& c : cases) {
    const HostMelFilterbank<double> h = build_sparse_filterbank<double>(c.row.data(), 1, 6);
    EXPECT_EQ(h.lo, std::vector<std::int32_t>{c.lo});
    EXPECT_EQ(h.off, (std::vector<std::int32_t>{0, static_cast<std::int32_t>(c.w.size())}));
    ASSERT_EQ(h.w.size(), c.w.size());
    for (std::size_t j = 0; j < c.w.size(); ++j) {
      // NaN compares unequal to itself, so a NaN kept in the span needs its own test. The w0
      // comparison below can be plain because a NaN bin holds 0 there.
      EXPECT_TRUE(h.w[j] == c.w[j] || (std::isnan(h.w[j]) && std::isnan(c.w[j]))) << j;
    }
    EXPECT_EQ(h.b0, c.b0);
    EXPECT_EQ(h.w0, c.w0);
    // One band can fill only the first slot of a bin, so the second stays -1 for all six bins.
    EXPECT_EQ(h.b1, std::vector<std::int32_t>(6, -1));
    EXPECT_FALSE(h.three_band_bins);
  }
}

TEST(MelSparseBuilder, ABinInThreeBandsKeepsTheFirstAndTheLastAndIsFlagged) {
  // Bands 0, 1, 2 all contain bin 1; bins 0 and 2 lie in two bands.
  const std::vector<double> fb = {1, 2, 0, 0, 3, 4, 0, 5, 0};
  // Bin 1 has weights 2, 3 and 5 from bands 0, 1 and 2. The per-bin slots hold band 0 with 2 and
  // band 2 with 5; the 3 of band 1 survives only in w. A reader of the slots alone would lose it,
  // which is what three_band_bins reports.
  const HostMelFilterbank<float> h = build_sparse_filterbank<float>(fb.data(), 3, 3);
  EXPECT_EQ(h.lo, (std::vector<std::int32_t>{0, 1, 1}));
  EXPECT_EQ(h.off, (std::vector<std::int32_t>{0, 2, 4, 5}));
  EXPECT_EQ(h.w, (std::vector<float>{1, 2, 3, 4, 5}));
  EXPECT_EQ(h.b0, (std::vector<std::int32_t>{0, 0, 1}));
  EXPECT_EQ(h.w0, (std::vector<float>{1, 2, 4}));
  EXPECT_EQ(h.b1, (std::vector<std::int32_t>{-1, 2, -1}));
  EXPECT_EQ(h.w1, (std::vector<float>{0, 5, 0}));
  EXPECT_TRUE(h.three_band_bins);
  // Without the third band bin 1 has exactly two bands, which the two slots hold in full, so the
  // flag stays false.
  const std::vector<double> two = {1, 2, 0, 0, 3, 4};
  EXPECT_FALSE(build_sparse_filterbank<float>(two.data(), 2, 3).three_band_bins);
}

class MelTables : public test::DriverTest {};

TEST_F(MelTables, IdentityIsTheWholeContent) {
  // 40 x 129 values (41 kB, beyond any hashed prefix); the bank of a 256-point frame.
  std::vector<double> a(40 * 129);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = (i % 7 == 0) ? 0.25 * double(i % 5) : 0.0;
  std::vector<double> copy = a;
  const FilterBankView va{a.data(), 40, 129};
  const FilterBankView vc{copy.data(), 40, 129};
  // The reference is kept across the later lookups, and its address is the identity being
  // compared, so adding other banks must not move these tables.
  const MelFilterbankTables& t = filterbank_tables<double>(va, 256, false, 0);
  EXPECT_EQ(&filterbank_tables<double>(vc, 256, false, 0), &t);  // same content, another array
  EXPECT_NE(&filterbank_tables<double>(va, 258, false, 0), &t);  // another n_fft
  EXPECT_NE(&filterbank_tables<float>(va, 256, false, 0), &t);   // another instance
  EXPECT_NE(&filterbank_tables<float>(va, 256, true, 0),
            &filterbank_tables<float>(va, 256, false, 0));  // half weights
  // One weight changed in place in the middle, where the sample hash does not look: the same
  // key, new tables with the new weight, and the first bank still finds its own.
  copy[copy.size() / 2] = 9.0;
  // vc views copy, so it sees the new weight without being rebuilt. Entry 2580 is band 20, bin 0,
  // and held 0 before because 2580 % 7 is 4. As the hashes agree, only a comparison of the full
  // content can tell the two banks apart.
  EXPECT_EQ(filterbank_sample_hash(vc), filterbank_sample_hash(va));
  const MelFilterbankTables& changed = filterbank_tables<double>(vc, 256, false, 0);
  // Looked up again after the second bank with the same hash was added, since a newer entry must
  // not hide or replace the older one.
  EXPECT_EQ(&filterbank_tables<double>(va, 256, false, 0), &t);
  EXPECT_NE(&changed, &t);
  EXPECT_NE(changed.w, t.w);
  EXPECT_TRUE(filterbank_matches(changed, vc));
  EXPECT_FALSE(filterbank_matches(t, vc));
  const HostMelFilterbank<double> host = build_sparse_filterbank<double>(copy.data(), 40, 129);
  EXPECT_EQ(test::read_back<double>(changed.w, host.w.size()), host.w);
  // Offsets number one more than the bands, 40 + 1, so the last one closes the final span.
  EXPECT_EQ(test::read_back<std::int32_t>(changed.off, 41), host.off);
  EXPECT_EQ(test::read_back<std::int32_t>(changed.b1, 129), host.b1);
}

TEST_F(MelTables, HalfWeightsAreTheProcessorsRoundedHalves) {
  std::vector<double> fb(3 * 9, 0.0);
  // The values reach the edges of the half format: 1e-8 rounds to zero, 6e-5 is subnormal, 65504
  // is the largest finite half and 70000 becomes infinity.
  const double values[] = {1e-8, 0.1, 1.0 / 3.0, 65504.0, 70000.0, -2.5e-3, 6e-5, 0.999};
  for (int i = 0; i < 8; ++i) fb[static_cast<std::size_t>(i * 3 + 1)] = values[i];
  const FilterBankView v{fb.data(), 3, 9};
  const MelFilterbankTables& t = filterbank_tables<float>(v, 16, true, 0);
  const HostMelFilterbank<float> host = build_sparse_filterbank<float>(fb.data(), 3, 9);
  const std::vector<std::uint16_t> got = test::read_back<std::uint16_t>(t.w, host.w.size());
  ASSERT_EQ(got.size(), host.w.size());
  for (std::size_t j = 0; j < got.size(); ++j) {
    // The reference conversion starts from the float weight, not the double, so both sides round
    // in the same two steps. Comparing bit patterns also covers signed zeros and infinities.
    EXPECT_EQ(got[j], _cvtss_sh(host.w[j], _MM_FROUND_TO_NEAREST_INT)) << host.w[j];
  }
}

using Seen = test::RecordedLaunch;

class MelDriver : public test::FramedDriverTest {};

// Builds bands of three equal weights of 0.5 rather than sloped ones. The start of a band stays
// below bins - 2, so three bins fit: with 12 bands and n_fft 100 there are 51 bins, and band 11
// starts at 11 * 49 / 13 = 41. With many bands neighbours overlap heavily.
std::vector<double> triangles(int n_mels, int n_fft) {
  const int bins = n_fft / 2 + 1;
  std::vector<double> fb(static_cast<std::size_t>(n_mels * bins), 0.0);
  for (int m = 0; m < n_mels; ++m) {
    const int lo = m * (bins - 2) / (n_mels + 1);
    for (int k = lo; k < lo + 3 && k < bins; ++k) fb[static_cast<std::size_t>(m * bins + k)] = 0.5;
  }
  return fb;
}

TEST_F(MelDriver, FusedLaunchGeometryArgumentsAndARepeatedCallIsOneLaunch) {
  const WindowArg hann = named(WindowKind::kHann);
  struct Case {
    bool dbl;
    int n_fft, hop;
  };
  // The lengths cover a power of two in double, then an even and an odd mixed length in float,
  // which lead to different frame counts per block below.
  for (const Case c : {Case{true, 256, 61}, Case{false, 100, 77}, Case{false, 99, 61}}) {
    SCOPED_TRACE(c.n_fft);
    const std::vector<double> fb = triangles(12, c.n_fft);
    const FilterBankView view{fb.data(), 12, c.n_fft / 2 + 1};
    const MelCall call{3, 2001, view, c.n_fft, c.hop, true, 2.0, "power", 0.0, false, false, 0};
    const FramePlan plan = c.dbl ? mel_plan<double>(call, hann, false, ensure_device(0), {})
                                 : mel_plan<float>(call, hann, false, ensure_device(0), {});
    // Cleared once for both batches, whereas the driver log is cleared before each call. So seen_
    // ends with two launches, while the call counts below describe only the second call, the one
    // with batch 5.
    seen_.clear();
    for (const std::int64_t B : {3, 5}) {
      test::standin().clear_log();
      if (c.dbl) {
        mel_core_f64(kY, kOut, B, 2001, view, c.n_fft, c.hop, true, 2.0, "power", 0.0, hann, false,
                     0, nullptr, nullptr, false);
      } else {
        mel_core_f32(kY, kOut, B, 2001, view, c.n_fft, c.hop, true, 2.0, "power", 0.0, hann, false,
                     0, nullptr, nullptr, false);
      }
    }
    // The second call must reuse the kernel handle found by the first; the batch is not part of
    // what selects a kernel.
    EXPECT_EQ(calls("cuModuleGetFunction"), 0);
    EXPECT_LE(calls("cuCtxSetCurrent"), 1);
    EXPECT_EQ(calls("cuLaunchKernel"), 1);
    ASSERT_EQ(seen_.size(), 2u);
    const MelFilterbankTables& t = c.dbl ? filterbank_tables<double>(view, c.n_fft, false, 0)
                                         : filterbank_tables<float>(view, c.n_fft, false, 0);
    // Centring adds n_fft / 2 on each side, which for 99 is 98 in total: (2001 + 98 - 99) / 61 + 1
    // = 33 frames.
    const int frames = (2001 + 2 * (c.n_fft / 2) - c.n_fft) / c.hop + 1;
    const bool pair = plan.core == FrameCore::kMixed && plan.two_for_one;
    // Rounded up so that a last, partly filled block still runs: 33 frames taken in pairs need 17
    // blocks.
    const unsigned gx =
        static_cast<unsigned>(pair ? (frames + 1) / 2 : (frames + plan.fpb - 1) / plan.fpb);
    const int esz = c.dbl ? 16 : 8;
    for (int i = 0; i < 2; ++i) {
      const Seen& s = seen_[static_cast<std::size_t>(i)];
      EXPECT_EQ(s.kernel, "wispen_mel");
      EXPECT_EQ(s.gx, gx);
      EXPECT_EQ(s.gy, i == 0 ? 3u : 5u);
      EXPECT_EQ(s.block, static_cast<unsigned>(plan.tpf * plan.fpb));
      // The bit test is true for lengths that are not a power of two: 256 & 255 is 0, while 100 &
      // 99 is 96.
      EXPECT_EQ(s.shared,
                static_cast<unsigned>(plan.mel_smem_bytes((c.n_fft & (c.n_fft - 1)) != 0, esz)));
      EXPECT_EQ(s.ptrs[0], kY);
      EXPECT_EQ(s.ptrs[1], kOut);
      EXPECT_EQ(s.ptrs[4], t.lo);
      EXPECT_EQ(s.ptrs[5], t.off);
      EXPECT_EQ(s.ptrs[6], t.w);
      EXPECT_EQ(s.ints, (std::vector<std::int64_t>{frames, 2001}));
    }
    // Only grid.y may differ between the batches. Equal pointers show that the second call found
    // the same tables again.
    EXPECT_EQ(seen_[0].ptrs, seen_[1].ptrs);
    // A batch past 32 bits reaches the launch's grid check whole; truncated it would run one row.
    try {
      if (c.dbl) {
        mel_core_f64(kY, kOut, (std::int64_t{1} << 32) + 1, 2001, view, c.n_fft, c.hop, true, 2.0,
                     "power", 0.0, hann, false, 0, nullptr, nullptr, false);
      } else {
        mel_core_f32(kY, kOut, (std::int64_t{1} << 32) + 1, 2001, view, c.n_fft, c.hop, true, 2.0,
                     "power", 0.0, hann, false, 0, nullptr, nullptr, false);
      }
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "wispen_mel: batch exceeds grid.y limit");
    }
    // The refusal comes before the launch reaches the recorder, so the count is still that of the
    // two good calls.
    EXPECT_EQ(seen_.size(), 2u);
  }
}

TEST_F(MelDriver, KeysCarryEpsOnlyForDbAndMagnitudeSharesThePowerText) {
  const device_handle_t dev = ensure_device(0);
  const std::vector<double> fb = triangles(10, 256);
  const FilterBankView view{fb.data(), 10, 129};
  auto key = [&](std::string_view output, double eps, double power) {
    // The 3 is only a device number for the key text; the plan itself is made for the device
    // behind dev.
    const MelCall call{1, 4000, view, 256, 64, true, power, output, eps, false, false, 3};
    return mel_kernel_key(mel_plan<float>(call, named(WindowKind::kHann), false, dev, {}), 3);
  };
  const std::string power = key("power", 1e-10, 2.0);
  EXPECT_EQ(power.rfind("raw_mel_256_64_1_1_2_10_2_1_128_", 0), 0u) << power;
  EXPECT_NE(power.find("_d3"), std::string::npos);
  EXPECT_EQ(key("power", 1e-3, 2.0), power);
  EXPECT_EQ(key("magnitude", 1e-10, 2.0), power);
  // An output name without a kind of its own falls back to the power kind, as the call with
  // "anything" checks below.
  EXPECT_EQ(key("complex", 1e-10, 2.0), power);
  EXPECT_NE(key("power", 1e-10, 1.0), power);
  const std::string db = key("db", 1e-10, 2.0);
  // The tail is the 16 hex digits of the 64-bit eps plus the two characters of _e, 18 in all.
  // Writing the bits rather than a rounded decimal keeps eps values that differ slightly from
  // sharing a kernel.
  EXPECT_EQ(db.substr(db.size() - 18), double_bits_hex(1e-10) + "_e");
  EXPECT_NE(key("db", 1e-3, 2.0), db);
  EXPECT_EQ(mel_kernel_kind("magnitude"), 2);
  EXPECT_EQ(mel_kernel_kind("db"), 3);
  EXPECT_EQ(mel_kernel_kind("anything"), 2);
}

TEST_F(MelDriver, FramedRouteLaunchOrderAndChunks) {
  // 192-sample float frames then run the pair route. The lengths differ from the STFT driver
  // test's: kernels of one text are loaded once per process, by whichever recorder comes first.
  limit_shared(256);
  const WindowArg hann = named(WindowKind::kHann);
  const std::vector<double> fb = triangles(300, 192);
  const FilterBankView view{fb.data(), 300, 97};
  // 2 rows of 40001 frames: 80002 rows of bins and bands, two chunks each.
  for (int round = 0; round < 2; ++round) {
    seen_.clear();
    mel_core_f32(kY, kOut, 2, 40000, view, 192, 1, true, 2.0, "db", 1e-6, hann, false, 0, nullptr,
                 nullptr, false);
    std::vector<std::string> names;
    for (const Seen& s : seen_) names.push_back(s.kernel);
    // Only the first launch and the last four are pinned; the transform launches between them
    // depend on the plan.
    ASSERT_GE(names.size(), 6u);
    EXPECT_EQ(names.front(), "wispen_frames");
    const std::size_t n = names.size();
    EXPECT_EQ(names[n - 4], "wispen_rsplit");
    EXPECT_EQ(names[n - 3], "wispen_rsplit");
    EXPECT_EQ(names[n - 2], "wispen_melred");
    EXPECT_EQ(names[n - 1], "wispen_melred");
    EXPECT_EQ(seen_.front().gx, 40001u);
    EXPECT_EQ(seen_.front().gy, 2u);
    EXPECT_EQ(seen_.front().ptrs[0], kY);
    const Seen& a = seen_[n - 2];
    const Seen& b = seen_[n - 1];
    EXPECT_EQ(a.gx, 2u);  // ceil(300 / 256)
    EXPECT_EQ(a.gy, 65535u);
    // The remainder is 80002 - 65535 = 14467 rows.
    EXPECT_EQ(b.gy, 80002u - 65535u);
    EXPECT_EQ(a.block, 256u);
    EXPECT_EQ(a.ints[0], 0);
    EXPECT_EQ(b.ints[0], 65535);
    EXPECT_EQ(a.ptrs[0], b.ptrs[0]);  // the kernel adds its row offset itself
    EXPECT_EQ(a.ptrs[1], kOut);
    EXPECT_EQ(b.ptrs[1], kOut);
    const Seen& s0 = seen_[n - 4];
    const Seen& s1 = seen_[n - 3];
    // The split kernel gets an advanced output pointer for its second chunk: 65535 rows of 97
    // float bins, 25427580 bytes. The reduction instead gets the same base pointer with a row
    // offset, so changing either convention alone would read the wrong rows.
    EXPECT_EQ(s1.ptrs[1], s0.ptrs[1] + 65535u * 97u * 4u);
    EXPECT_EQ(s0.ptrs[1], a.ptrs[0]);
  }
  seen_.clear();
  try {
    // One row more than grid.y allows. The frames launch puts the batch itself on grid.y and does
    // not split it, so this is refused although the later kernels can run in chunks.
    mel_core_f32(kY, kOut, 65536, 4000, view, 192, 192, false, 2.0, "power", 0.0, hann, false, 0,
                 nullptr, nullptr, false);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "wispen_frames: batch exceeds grid.y limit");
  }
  // The refusal falls on the first launch of the route, so no part of the work has been started.
  EXPECT_TRUE(seen_.empty());
}

struct MelTextClass {
  std::vector<int> n_ffts;
  int instance;  // 2 double, 1 float, 0 half storage, 3 paired half
};

TEST_F(MelDriver, EveryRequestedTextCompilesForBothArchitectures) {
  const cuda_dl::NvrtcApi* nv = cuda_dl::nvrtc_api();
  if (nv == nullptr) GTEST_SKIP() << "no NVRTC";
  const unsigned seed = test::text_test_seed("mel driver texts");
  std::mt19937 rng(seed);
  const device_handle_t dev = ensure_device(0);
  const std::vector<MelTextClass> classes = {
      {{256, 512, 1024}, 2}, {{2048, 4096}, 1}, {{256, 1024}, 3},
      {{100, 160, 34}, 2},   {{99, 51, 75}, 0},
  };
  const char* outputs[] = {"power", "magnitude", "db"};
  const WindowKind windows[] = {WindowKind::kHann, WindowKind::kBlackman, WindowKind::kNuttall};
  std::vector<std::pair<std::string, std::string>> texts;
  for (const MelTextClass& c : classes) {
    const int n_fft = c.n_ffts[rng() % c.n_ffts.size()];
    const char* output = outputs[rng() % 3];
    const double power = rng() % 2 == 1 ? 1.0 : 2.0;
    const WindowArg w = named(windows[rng() % 3]);
    // The hop lies between 1 and n_fft; the added 1 keeps out a zero hop, which would divide by
    // zero in the frame count.
    const int hop = 1 + static_cast<int>(rng() % static_cast<unsigned>(n_fft));
    // The call holds only a view of this bank, so the bank must outlive the plan made from it.
    const std::vector<double> fb = triangles(40, n_fft);
    const MelCall call{2,
                       4 * n_fft,
                       FilterBankView{fb.data(), 40, n_fft / 2 + 1},
                       n_fft,
                       hop,
                       rng() % 2 == 1,
                       power,
                       output,
                       1e-10,
                       c.instance == 0 || c.instance == 3,
                       c.instance == 3,
                       0};
    // The second draw happens only for the float instance. Reordering the classes therefore shifts
    // the later draws and changes what a given seed reproduces.
    const bool scalar = c.instance == 1 && rng() % 2 == 1;
    const FramePlan plan = c.instance == 2 ? mel_plan<double>(call, w, false, dev, {})
                                           : mel_plan<float>(call, w, scalar, dev, {});
    const std::string what = "n_fft " + std::to_string(n_fft) + " hop " + std::to_string(hop) +
                             " " + output + " power " + std::to_string(power) + " instance " +
                             std::to_string(c.instance) + " seed " + std::to_string(seed);
    texts.emplace_back(what, mel_kernel_source(plan));
  }
  {
    // The plans above yield only fused texts, so the framed route's reduction and spectrum kernels
    // are generated here directly.
    const bool dbl = rng() % 2 == 1;
    const Precision p = dbl ? Precision::kDouble : Precision::kFloat;
    const int io = dbl ? 2 : 0;
    const int n_fft = 4096;
    const auto mode = static_cast<OutputKind>(1 + rng() % 2);
    const std::string what = "framed seed " + std::to_string(seed);
    const codegen::Backend& d = kernel_dialect();
    texts.emplace_back(what, codegen::gen_melred_kernel(n_fft / 2 + 1, 128, kFramedTpf, p, d,
                                                        rng() % 2 == 1, 1e-10, io)
                                 .source);
    // The two spectrum kernels get lengths of different parity, 4097 here and 4096 for the split.
    texts.emplace_back(what,
                       codegen::gen_smode_kernel(n_fft + 1, kFramedTpf, p, d, mode, p, 0).source);
    texts.emplace_back(what,
                       codegen::gen_rsplit_kernel(n_fft, kFramedTpf, p, d, mode, p, 0).source);
  }
  // The texts are gathered first and compiled together, each with its description so that a
  // failure names the draw and the seed.
  test::expect_texts_compile(*nv, texts);
}

}  // namespace
}  // namespace wispen
