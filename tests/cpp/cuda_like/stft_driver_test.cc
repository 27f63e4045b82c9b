// The STFT driver as the stand-in driver sees it, through an executor that records launches and
// runs nothing: the fused launch's geometry and arguments, a repeated call as one launch without
// planning, the kernel and launch keys (window mode, dB eps, scalar loads), the framed route's
// launch order and its 65535-row epilogue chunks, its staged marker, the grid limits; and every
// kernel text of a grid of calls compiled by the real NVRTC for compute_75 and sm_86.
#include "cuda_like/ops/stft/stft_driver.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "codegen/kernels/framed/frames_kernel.h"
#include "codegen/kernels/framed/rsplit_kernel.h"
#include "codegen/kernels/framed/smode_kernel.h"
#include "codegen/kernels/framed/stft_kernel.h"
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

using Seen = test::RecordedLaunch;

class StftDriver : public test::FramedDriverTest {};

TEST_F(StftDriver, FusedLaunchGeometryAndARepeatedCallIsOneLaunch) {
  const WindowArg hann = named(WindowKind::kHann);
  // Shapes no other test of this process plans: T = 2001, hops 61 and 77.
  struct Case {
    bool dbl;
    int n_fft, hop;
  };
  for (const Case c : {Case{true, 256, 61}, Case{false, 100, 77}, Case{false, 99, 61}}) {
    SCOPED_TRACE(c.n_fft);
    const StftCall call{3, 2001, c.n_fft, c.hop, true, "power", 0.0, false, false, 0};
    const FramePlan plan = c.dbl ? stft_plan<double>(call, hann, false, ensure_device(0), {})
                                 : stft_plan<float>(call, hann, false, ensure_device(0), {});
    seen_.clear();
    for (const std::int64_t B : {3, 5}) {
      test::standin().clear_log();
      if (c.dbl) {
        stft_core_f64(kY, kOut, B, 2001, c.n_fft, c.hop, true, "power", 0.0, hann, false, 0,
                      nullptr, nullptr, false);
      } else {
        stft_core_f32(kY, kOut, B, 2001, c.n_fft, c.hop, true, "power", 0.0, hann, false, 0,
                      nullptr, nullptr, false);
      }
    }
    // The second call: no lookup, no load, one context selection at most, one launch.
    EXPECT_EQ(calls("cuModuleGetFunction"), 0);
    EXPECT_LE(calls("cuCtxSetCurrent"), 1);
    EXPECT_EQ(calls("cuLaunchKernel"), 1);
    ASSERT_EQ(seen_.size(), 2u);
    const int frames = (2001 + 2 * (c.n_fft / 2) - c.n_fft) / c.hop + 1;
    const bool pair = plan.core == FrameCore::kMixed && plan.two_for_one;
    const unsigned gx =
        static_cast<unsigned>(pair ? (frames + 1) / 2 : (frames + plan.fpb - 1) / plan.fpb);
    for (int i = 0; i < 2; ++i) {
      const Seen& s = seen_[static_cast<std::size_t>(i)];
      EXPECT_EQ(s.kernel, "wispen_stft");
      EXPECT_EQ(s.gx, gx);
      EXPECT_EQ(s.gy, i == 0 ? 3u : 5u);
      EXPECT_EQ(s.block, static_cast<unsigned>(plan.tpf * plan.fpb));
      EXPECT_EQ(s.shared, static_cast<unsigned>(plan.block_smem_bytes()));
      EXPECT_EQ(s.ptrs[0], kY);
      EXPECT_EQ(s.ptrs[1], kOut);
      EXPECT_EQ(s.ints, (std::vector<std::int64_t>{frames, 2001}));
    }
    EXPECT_EQ(seen_[0].ptrs, seen_[1].ptrs);
  }
  // An explicit hint neither reads nor writes the launch cache: its launch has the hinted
  // block, and the next plain call plans its own launch again.
  ShapeHint hint{};
  hint.fpb = 1;
  hint.tpf = 16;
  seen_.clear();
  for (const ShapeHint* h :
       {static_cast<const ShapeHint*>(&hint), static_cast<const ShapeHint*>(nullptr)}) {
    stft_core_f64(kY, kOut, 2, 3001, 256, 61, true, "power", 0.0, hann, false, 0, nullptr, h,
                  false);
  }
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[0].block, 16u);
  EXPECT_NE(seen_[1].block, 16u);
  seen_.clear();
  EXPECT_THROW(
      {
        try {
          stft_core_f64(kY, kOut, 65536, 4000, 32, 16, false, "power", 0.0, hann, false, 0, nullptr,
                        nullptr, false);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "wispen_stft: batch exceeds grid.y limit");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_TRUE(seen_.empty());
}

TEST_F(StftDriver, KeysCarryWindowModeEpsAndTheLoadFlag) {
  const device_handle_t dev = ensure_device(0);
  const WindowArg hann = named(WindowKind::kHann);
  const WindowArg boxcar = named(WindowKind::kBoxcar);
  StftCall call{1, 4000, 1024, 256, true, "power", 1e-10, false, false, 0};
  EXPECT_EQ(stft_kernel_key(stft_plan<double>(call, hann, false, dev, {}), 0)
                .rfind("raw_stft_1024_256_2_2_2_0_512_", 0),
            0u);
  EXPECT_EQ(stft_kernel_key(stft_plan<float>(call, hann, false, dev, {}), 0)
                .rfind("raw_stft_1024_256_1_1_2_1_512_", 0),
            0u);
  EXPECT_EQ(stft_kernel_key(stft_plan<float>(call, boxcar, false, dev, {}), 0)
                .rfind("raw_stft_1024_256_1_1_2_0_512_", 0),
            0u);
  // Other kinds ignore eps in both keys; dB carries its bits in both.
  StftCall other = call;
  other.eps = 1e-3;
  EXPECT_EQ(stft_launch_key<float>(call, hann, false), stft_launch_key<float>(other, hann, false));
  call.output = other.output = "db";
  EXPECT_NE(stft_launch_key<float>(call, hann, false), stft_launch_key<float>(other, hann, false));
  const std::string db = stft_kernel_key(stft_plan<float>(other, hann, false, dev, {}), 3);
  EXPECT_EQ(db.substr(db.size() - 21), "_d3_e3f50624dd2f1a9fc");
  // A signal address that is not 8-byte aligned: its own launch key, kernel key and text
  // without the paired loads.
  EXPECT_NE(stft_launch_key<float>(call, hann, true), stft_launch_key<float>(call, hann, false));
  const FramePlan aligned = stft_plan<float>(call, hann, false, dev, {});
  const FramePlan scalar = stft_plan<float>(call, hann, true, dev, {});
  EXPECT_EQ(stft_kernel_key(scalar, 0), stft_kernel_key(aligned, 0) + "_u");
  EXPECT_NE(codegen::gen_stft_kernel(aligned, kernel_dialect()).source.find("float2 ld"),
            std::string::npos);
  EXPECT_EQ(codegen::gen_stft_kernel(scalar, kernel_dialect()).source.find("float2 ld"),
            std::string::npos);
  // The half storage and paired-half flags enter the launch key.
  StftCall half = call;
  half.half = true;
  StftCall pair = half;
  pair.pair = true;
  EXPECT_NE(stft_launch_key<float>(half, hann, false), stft_launch_key<float>(call, hann, false));
  EXPECT_NE(stft_launch_key<float>(pair, hann, false), stft_launch_key<float>(half, hann, false));
  EXPECT_EQ(stft_launch_key<double>(pair, hann, false), stft_launch_key<double>(call, hann, false));
}

TEST_F(StftDriver, PairedHalfWindowTableHoldsHalfValuesAndFramedKeysTheirSizes) {
  ensure_device(0);
  std::vector<double> samples(64);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = 0.25 + 0.01 * static_cast<double>(i);
  WindowArg array;
  array.tag = window_samples_tag(samples);
  array.read_samples = [&] { return WindowSpec{WindowKind::kHann, samples}; };
  const devptr_t half = window_table_f16(array, 64);
  EXPECT_NE(half, window_table_f32(array, 64));
  EXPECT_EQ(half, window_table_f16(array, 64));
  std::vector<std::uint16_t> got(64);
  ASSERT_EQ(memcpyDtoH(got.data(), half, got.size() * 2), 0);
  const std::vector<float> floats(samples.begin(), samples.end());
  EXPECT_EQ(got, to_half_vector(floats));
  FramePlan plan;
  plan.n_fft = 4096;
  plan.hop = 1024;
  plan.pad = 2048;
  EXPECT_EQ(framed_key_common(plan, 2, 1), "4096_1024_2048_2_2");
  EXPECT_EQ(framed_key_common(plan, 1, 0), "4096_1024_2048_1_0");
}

TEST_F(StftDriver, FramedRouteLaunchOrderChunksAndStagedMarker) {
  limit_shared(256);  // 128-sample float frames then run the pair route (FFT of 64 points)
  const WindowArg hann = named(WindowKind::kHann);
  // 2 rows of 40001 frames: 80002 epilogue rows, two chunks.
  for (int round = 0; round < 2; ++round) {
    seen_.clear();
    stft_core_f32(kY, kOut, 2, 40000, 128, 1, true, "complex", 0.0, hann, false, 0, nullptr,
                  nullptr, false);
    std::vector<std::string> names;
    for (const Seen& s : seen_) names.push_back(s.kernel);
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ(names.front(), "wispen_frames");
    EXPECT_EQ(names[names.size() - 2], "wispen_rsplit");
    EXPECT_EQ(names.back(), "wispen_rsplit");
    for (std::size_t i = 1; i + 2 < names.size(); ++i) EXPECT_EQ(names[i], "wispen_fft");
    const Seen& frames = seen_.front();
    EXPECT_EQ(frames.gx, 40001u);
    EXPECT_EQ(frames.gy, 2u);
    EXPECT_EQ(frames.block, 256u);
    EXPECT_EQ(frames.ptrs[0], kY);
    EXPECT_EQ(frames.ints, (std::vector<std::int64_t>{40001, 40000}));
    const Seen& a = seen_[seen_.size() - 2];
    const Seen& b = seen_.back();
    EXPECT_EQ(a.gx, 1u);  // (128/2 + 256) / 256
    EXPECT_EQ(a.gy, 65535u);
    EXPECT_EQ(b.gy, 80002u - 65535u);
    EXPECT_EQ(a.ints[0], 65535);
    EXPECT_EQ(b.ints[0], 80002 - 65535);
    EXPECT_EQ(a.ptrs[1], kOut);
    EXPECT_EQ(b.ptrs[1], kOut + 65535u * 65u * 8u);
    EXPECT_EQ(b.ptrs[0], a.ptrs[0] + 65535u * 64u * 8u);
  }
  seen_.clear();
  EXPECT_THROW(
      {
        try {
          stft_core_f32(kY, kOut, 65536, 4000, 128, 128, false, "power", 0.0, hann, false, 0,
                        nullptr, nullptr, false);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "wispen_frames: batch exceeds grid.y limit");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_TRUE(seen_.empty());
}

// A class of calls: lengths to draw from, the instance and storage, and the core it must plan.
struct StftTextClass {
  std::vector<int> n_ffts;
  int instance;  // 2 double, 1 float, 0 half storage, 3 paired half
  FrameCore core;
};

TEST_F(StftDriver, EveryRequestedTextCompilesForBothArchitectures) {
  const cuda_dl::NvrtcApi* nv = cuda_dl::nvrtc_api();
  if (nv == nullptr) GTEST_SKIP() << "no NVRTC";
  const unsigned seed = test::text_test_seed("stft driver texts");
  std::mt19937 rng(seed);
  const device_handle_t dev = ensure_device(0);
  const std::vector<StftTextClass> classes = {
      {{256, 512, 1024}, 2, FrameCore::kCooleyTukey}, {{512}, 1, FrameCore::kWarp},
      {{2048, 4096}, 1, FrameCore::kEpt16},           {{256, 1024}, 3, FrameCore::kCooleyTukey},
      {{100, 160, 34}, 2, FrameCore::kMixed},         {{99, 51, 75}, 0, FrameCore::kMixed},
  };
  const char* kinds[] = {"complex", "magnitude", "power", "db"};
  const WindowKind windows[] = {WindowKind::kHann, WindowKind::kBlackman, WindowKind::kNuttall};
  std::vector<std::pair<std::string, std::string>> texts;  // (what, source)
  for (const StftTextClass& c : classes) {
    const int n_fft = c.n_ffts[rng() % c.n_ffts.size()];
    const char* kind = kinds[rng() % 4];
    const WindowArg w = named(windows[rng() % 3]);
    const int hop = 1 + static_cast<int>(rng() % static_cast<unsigned>(n_fft));
    const bool center = rng() % 2 == 1;
    const StftCall call{2,
                        4 * n_fft,
                        n_fft,
                        hop,
                        center,
                        kind,
                        1e-10,
                        c.instance == 0 || c.instance == 3,
                        c.instance == 3,
                        0};
    const bool scalar = c.instance == 1 && rng() % 2 == 1;
    const FramePlan plan = c.instance == 2 ? stft_plan<double>(call, w, false, dev, {})
                                           : stft_plan<float>(call, w, scalar, dev, {});
    const std::string what = "n_fft " + std::to_string(n_fft) + " hop " + std::to_string(hop) +
                             " " + kind + " instance " + std::to_string(c.instance) + " seed " +
                             std::to_string(seed);
    EXPECT_EQ(plan.core, c.core) << what;
    texts.emplace_back(what, codegen::gen_stft_kernel(plan, kernel_dialect()).source);
  }
  // The framed route's three kernels, double and float with half storage.
  {
    const int n_fft = 4096 << (rng() % 2);
    const int hop = 1 + static_cast<int>(rng() % 4096u);
    const OutputKind kind = static_cast<OutputKind>(rng() % 4);
    const bool dbl = rng() % 2 == 1;
    const Precision p = dbl ? Precision::kDouble : Precision::kFloat;
    const Precision io = dbl ? p : Precision::kHalf;
    const std::string what =
        "framed n_fft " + std::to_string(n_fft) + " seed " + std::to_string(seed);
    const codegen::Backend& d = kernel_dialect();
    texts.emplace_back(
        what,
        codegen::gen_frames_kernel(n_fft, hop, n_fft / 2, kFramedTpf, p, d, dbl ? 1 : 0).source);
    texts.emplace_back(
        what, codegen::gen_smode_kernel(n_fft + 1, kFramedTpf, p, d, kind, io, 1e-8).source);
    texts.emplace_back(what,
                       codegen::gen_rsplit_kernel(n_fft, kFramedTpf, p, d, kind, io, 1e-8).source);
  }
  test::expect_texts_compile(*nv, texts);
}

}  // namespace
}  // namespace wispen
