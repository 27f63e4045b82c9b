// The fused CQT frame route: its launch planning over worked frame lengths and shared-memory
// caps (elements and threads per frame, frames per block, twiddle placement, core, shared bytes,
// and each decline), the kernel keys, and, through an executor that records launches and runs
// nothing, the launch geometry and argument order, the declines that enqueue nothing, the
// 49152-byte fallback when the opt-in attribute cannot be read, the shared-memory error, the
// batch limit and the octaves with nothing to write.
#include "cuda_like/ops/cqt/cqt_frame_route.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "codegen/kernels/cqt/cqt_kernels.h"
#include "cuda_like/ops/twiddle_tables.h"
#include "cuda_like/tables.h"
#include "kernel_dialect.h"
#include "module_executor.h"
#include "pool_fixture.h"

namespace wispen {
namespace {

constexpr int kD = 2;  // the double instance
constexpr int kF = 1;  // the float instance

template <typename... A>
CqtFrameLaunchPlan plan_for(int instance, A... a) {
  return instance == kD ? plan_cqt_frame_launch<double>(a...) : plan_cqt_frame_launch<float>(a...);
}

struct CqtfPlanCase {
  int instance, n_fft, cap;
  CqtFrameDecline decline;
  int ept, tpf, fpb;
  bool global;
  FrameCore core;
  std::uint32_t smem;
};

TEST(CqtFramePlanning, WorkedLengthsAndCaps) {
  using enum CqtFrameDecline;
  const FrameCore ct = FrameCore::kCooleyTukey;
  const FrameCore warp = FrameCore::kWarp;
  const FrameCore e16 = FrameCore::kEpt16;
  // Shared bytes (TWN + F·(n_fft/32 + n_fft + 2))·cb with TWN = 3·n_fft/4 for staged double
  // twiddles, cb 16 (double) or 8 (float).
  const CqtfPlanCase cases[] = {
      // instance, n_fft, cap, decline, EPT, TPF, FPB, global twiddles, core, shared bytes
      {kD, 1024, 49152, kNone, 8, 64, 2, false, ct, 46144},     // (768 + 2·1058)·16
      {kD, 1024, 40000, kNone, 8, 64, 1, false, ct, 29216},     // two slots no longer fit
      {kD, 2048, 101376, kNone, 8, 128, 1, false, ct, 58400},   // (1536 + 2114)·16
      {kD, 2048, 40000, kNone, 8, 128, 1, true, ct, 33824},     // one frame beside TWN > cap
      {kD, 2048, 49152, kSharedMemory, 0, 0, 0, false, ct, 0},  // staged, then no slot fits
      {kD, 64, 49152, kNone, 8, 4, 8, false, ct, 9472},         // (48 + 8·68)·16
      {kD, 2, 49152, kNone, 1, 1, 8, false, ct, 528},           // (1 + 8·4)·16
      {kD, 64, 1000, kSharedMemory, 0, 0, 0, false, ct, 0},     // global, still 1088 > 1000
      {kD, 8192, 49152, kFourStep, 0, 0, 0, false, ct, 0},      // 4096·16 > cap, 64 x 64 fits
      {kF, 32, 49152, kNone, 8, 2, 8, false, ct, 2240},         // 8·35·8
      {kF, 256, 49152, kNone, 8, 16, 8, false, ct, 17024},      // 8·266·8
      {kF, 512, 49152, kNone, 8, 32, 8, false, warp, 33920},    // 32 threads: the warp core
      {kF, 1024, 49152, kNone, 8, 64, 2, false, ct, 16928},
      {kF, 2048, 49152, kNone, 16, 64, 2, false, e16, 33824},  // 4 slots lowered to 2
      {kF, 4096, 49152, kNone, 16, 128, 1, false, e16, 33808},
      {kF, 4096, 101376, kNone, 16, 128, 2, false, e16, 67616},
      {kF, 8192, 49152, kSharedMemory, 0, 0, 0, false, ct, 0},  // fits one block, not its slot
  };
  for (const CqtfPlanCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.instance) + " " + std::to_string(c.n_fft) + " cap " +
                 std::to_string(c.cap));
    const std::int64_t plen = 4 * c.n_fft;
    const CqtFrameLaunchPlan lp = plan_for(c.instance, c.n_fft, std::max(1, c.n_fft / 4), plen, 5,
                                           3, 1e-10, c.instance, c.cap);
    EXPECT_EQ(lp.decline, c.decline);
    if (c.decline != kNone) continue;
    const FramePlan& p = lp.plan;
    EXPECT_EQ(p.ept, c.ept);
    EXPECT_EQ(p.tpf, c.tpf);
    EXPECT_EQ(p.fpb, c.fpb);
    EXPECT_EQ(p.twiddles_staged, c.instance == kD);
    EXPECT_EQ(p.twiddles_global, c.global);
    EXPECT_EQ(p.core, c.core);
    EXPECT_EQ(lp.smem, c.smem);
    // The fields the kernel's layout and the key are made of.
    EXPECT_EQ(p.prec, c.instance == kD ? Precision::kDouble : Precision::kFloat);
    EXPECT_EQ(p.in_prec, p.prec);
    EXPECT_EQ(p.out_prec, p.prec);
    EXPECT_EQ(p.pad, 0);
    EXPECT_EQ(p.window_mode, 4);
    EXPECT_EQ(p.shp_shift, 4);
    EXPECT_EQ(p.sig_len, plen);
    EXPECT_EQ(p.n_frames, 5);
    EXPECT_EQ(p.output_kind, 3);
    // The kernel's contract asks for the same bytes and threads.
    const codegen::GeneratedKernel k =
        codegen::gen_cqtf_kernel(p, OutputKind::kDb, kernel_dialect());
    EXPECT_EQ(k.launch.shared_bytes, lp.smem);
    EXPECT_EQ(k.launch.block, static_cast<unsigned>(c.tpf * c.fpb));
  }
}

TEST(CqtFramePlanning, DeclinesOnTheOctavesShape) {
  using enum CqtFrameDecline;
  struct Case {
    const char* what;
    int n_fft, hop;
    std::int64_t plen, frames;
    CqtFrameDecline decline;
  };
  const Case cases[] = {
      {"n_fft not a power of two", 96, 24, 4000, 5, kLength},
      {"n_fft 1", 1, 1, 4000, 5, kLength},
      {"hop 0", 256, 0, 4000, 5, kLength},
      {"as many frames as the octave has", 256, 64, 1000, 12, kNone},  // (1000 - 256)/64 + 1
      {"one frame more than the octave has", 256, 64, 1000, 13, kFrames},
      {"a row shorter than a frame", 256, 64, 100, 1, kFrames},
      {"a row past 32-bit offsets", 256, 64, std::int64_t{1} << 31, 5, kFrames},
  };
  for (const Case& c : cases) {
    for (int instance : {kD, kF}) {
      EXPECT_EQ(plan_for(instance, c.n_fft, c.hop, c.plen, c.frames, 0, 0.0, 1, 49152).decline,
                c.decline)
          << c.what << " " << instance;
    }
  }
  // Half output is storage 0 whatever flag value stands for the compute precision.
  EXPECT_EQ(plan_cqt_frame_launch<float>(256, 64, 4000, 5, 0, 0.0, 0, 49152).plan.out_prec,
            Precision::kHalf);
  EXPECT_EQ(plan_cqt_frame_launch<double>(256, 64, 4000, 5, 0, 0.0, 7, 49152).plan.out_prec,
            Precision::kDouble);
}

TEST(CqtFramePlanning, Keys) {
  const FramePlan d1024 = plan_cqt_frame_launch<double>(1024, 256, 8000, 20, 0, 0.0, 1, 49152).plan;
  EXPECT_EQ(cqt_frame_key(d1024, 0), "raw_cqtf_1024_256_2_0_2_2_8_64_0_d0");
  const FramePlan db = plan_cqt_frame_launch<double>(1024, 256, 8000, 20, 3, 1e-10, 1, 49152).plan;
  EXPECT_EQ(cqt_frame_key(db, 2), "raw_cqtf_1024_256_2_3_2_2_8_64_0_d2_e" + double_bits_hex(1e-10));
  // eps enters the key of dB only.
  const FramePlan power =
      plan_cqt_frame_launch<double>(1024, 256, 8000, 20, 2, 1e-3, 1, 49152).plan;
  EXPECT_EQ(cqt_frame_key(power, 1), "raw_cqtf_1024_256_2_2_2_2_8_64_0_d1");
  const FramePlan global = plan_cqt_frame_launch<double>(2048, 512, 9000, 9, 0, 0.0, 1, 40000).plan;
  EXPECT_EQ(cqt_frame_key(global, 0), "raw_cqtf_2048_512_2_0_2_1_8_128_0_g_d0");
  const FramePlan half = plan_cqt_frame_launch<float>(512, 128, 4000, 9, 1, 0.0, 0, 49152).plan;
  EXPECT_EQ(cqt_frame_key(half, 0), "raw_cqtf_512_128_1_1_0_8_8_32_1_d0");
  const FramePlan e16 = plan_cqt_frame_launch<float>(2048, 512, 9000, 9, 1, 0.0, 1, 49152).plan;
  EXPECT_EQ(cqt_frame_key(e16, 0), "raw_cqtf_2048_512_1_1_1_2_16_64_3_d0");
}

// One recorded launch of wispen_cqtf: geometry, the seven pointers, the five 32-bit and the one
// 64-bit integer, and eps.
struct CqtfLaunch {
  unsigned gx = 0, gy = 0, block = 0, shared = 0;
  std::vector<devptr_t> ptrs;
  std::vector<std::int64_t> ints;
  double eps = 0.0;
};

std::vector<CqtfLaunch>& cqtf_launches() {
  static std::vector<CqtfLaunch> all;
  return all;
}

// The width of eps in the next launches: 8 for the double instance, 4 for the float one.
int& eps_bytes() {
  static int bytes = 8;
  return bytes;
}

class CqtfRecordingModule final : public cuda_standin::LoadedModule {
 public:
  std::vector<std::string> kernel_names() const override { return {"wispen_cqtf"}; }
  cuda_dl::result_t launch(const cuda_standin::KernelLaunch& l) override {
    CqtfLaunch s;
    s.gx = l.grid.x;
    s.gy = l.grid.y;
    s.block = l.block.x;
    s.shared = l.shared_bytes;
    for (int i = 0; i < 7; ++i) s.ptrs.push_back(*static_cast<const devptr_t*>(l.args[i]));
    for (int i = 7; i < 12; ++i) s.ints.push_back(*static_cast<const std::int32_t*>(l.args[i]));
    s.ints.push_back(*static_cast<const std::int64_t*>(l.args[12]));
    if (eps_bytes() == 8) {
      s.eps = *static_cast<const double*>(l.args[13]);
    } else {
      s.eps = *static_cast<const float*>(l.args[13]);
    }
    cqtf_launches().push_back(s);
    return 0;
  }
};

class CqtfRecordingExecutor final : public cuda_standin::ModuleExecutor {
 public:
  std::unique_ptr<cuda_standin::LoadedModule> load(const void*, int, cuda_dl::result_t*) override {
    return std::make_unique<CqtfRecordingModule>();
  }
};

class CqtFrameRoute : public test::DriverTest {
 protected:
  // The addresses the calls name: nothing runs, so nothing need be there.
  static constexpr devptr_t kPadded = 0x100000;
  static constexpr devptr_t kOut = 0x4000000;

  void SetUp() override {
    test::DriverTest::SetUp();
    install_ = reinterpret_cast<void (*)(void*)>(
        dlsym(test::standin().library, "cuda_standin_install_executor"));
    ASSERT_NE(install_, nullptr);
    cqtf_launches().clear();
    eps_bytes() = 8;
    cap_ = max_shared_per_block(ensure_device(0));
    install_(new CqtfRecordingExecutor());
  }
  void TearDown() override {
    if (install_ != nullptr) install_(nullptr);
    test::standin().set_attribute(0, test::kOptInShared, cap_);
    test::DriverTest::TearDown();
  }

  // An octave of `rows` kernel rows from bin row_lo, its tables at recognisable addresses.
  static CqtOctave octave(int n_fft, int hop, int rows, int row_lo) {
    CqtOctave o;
    o.n_fft = n_fft;
    o.hop = hop;
    o.rows = rows;
    o.row_lo = row_lo;
    o.re = 0x7000000;
    o.im = 0x7100000;
    o.blo = 0x7200000;
    o.bhi = 0x7300000;
    return o;
  }

  std::vector<CqtfLaunch>& seen_ = cqtf_launches();
  void (*install_)(void*) = nullptr;
  int cap_ = 0;
};

TEST_F(CqtFrameRoute, LaunchGeometryAndArgumentOrder) {
  struct Case {
    int instance, n_fft, hop, rows, row_lo, n_bins, kind, out_prec;
    std::int64_t len, frames, batch;
    double eps;
    unsigned block, shared, gx;
  };
  const Case cases[] = {
      // Double, 1024-sample frames in pairs: 9 frames in 5 blocks, staged twiddles.
      {kD, 1024, 256, 30, 12, 84, 3, 1, 3000, 9, 3, 1e-10, 128, 46144, 5},
      // Float warp core, eight frames per block, half output: 20 frames in 3 blocks.
      {kF, 512, 128, 12, 0, 12, 1, 0, 3000, 20, 2, 0.0, 256, 33920, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n_fft);
    eps_bytes() = c.instance == kD ? 8 : 4;
    const std::int64_t plen = c.len + c.n_fft;  // n_fft/2 zeros on each side
    const CqtOctave o = octave(c.n_fft, c.hop, c.rows, c.row_lo);
    seen_.clear();
    for (int round = 0; round < 2; ++round) {
      test::standin().clear_log();
      const bool launched =
          c.instance == kD ? cqt_frame_launch_f64(kPadded, kOut, c.batch, plen, o, c.frames,
                                                  c.n_bins, c.kind, c.eps, c.out_prec, 0, nullptr)
                           : cqt_frame_launch_f32(kPadded, kOut, c.batch, plen, o, c.frames,
                                                  c.n_bins, c.kind, c.eps, c.out_prec, 0, nullptr);
      EXPECT_TRUE(launched);
      EXPECT_EQ(calls("cuLaunchKernel"), 1);
      // The second call finds the kernel in memory.
      if (round == 1) {
        EXPECT_EQ(calls("cuModuleGetFunction"), 0);
      }
    }
    ASSERT_EQ(seen_.size(), 2u);
    const devptr_t tw =
        c.instance == kD ? split_twiddle_table_f64(c.n_fft) : split_twiddle_table_f32(c.n_fft);
    for (const CqtfLaunch& s : seen_) {
      EXPECT_EQ(s.gx, c.gx);
      EXPECT_EQ(s.gy, static_cast<unsigned>(c.batch));
      EXPECT_EQ(s.block, c.block);
      EXPECT_EQ(s.shared, c.shared);
      EXPECT_EQ(s.ptrs, (std::vector<devptr_t>{kPadded, kOut, tw, o.re, o.im, o.blo, o.bhi}));
      EXPECT_EQ(s.ints,
                (std::vector<std::int64_t>{c.frames, plen, c.rows, c.n_bins, c.row_lo, c.frames}));
      EXPECT_EQ(s.eps, c.instance == kD ? c.eps : static_cast<double>(static_cast<float>(c.eps)));
    }
  }
}

TEST_F(CqtFrameRoute, DeclinesEnqueueNothing) {
  struct Case {
    const char* what;
    int instance, n_fft, hop, cap;
    std::int64_t plen, frames;
  };
  const Case cases[] = {
      {"n_fft not a power of two", kD, 96, 24, 0, 4000, 5},
      {"fewer octave frames than output frames", kF, 256, 64, 0, 1000, 13},
      {"the four-step split", kD, 8192, 2048, 49152, 40000, 5},
      {"a cap below one frame slot", kD, 64, 16, 1000, 4000, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.cap > 0) test::standin().set_attribute(0, test::kOptInShared, c.cap);
    test::standin().clear_log();
    const std::size_t blocks = live_device_blocks();
    const CqtOctave o = octave(c.n_fft, c.hop, 4, 0);
    const bool launched =
        c.instance == kD
            ? cqt_frame_launch_f64(kPadded, kOut, 2, c.plen, o, c.frames, 4, 0, 0.0, 1, 0, nullptr)
            : cqt_frame_launch_f32(kPadded, kOut, 2, c.plen, o, c.frames, 4, 0, 0.0, 1, 0, nullptr);
    EXPECT_FALSE(launched);
    EXPECT_EQ(calls("cuLaunchKernel"), 0);
    EXPECT_EQ(calls("cuModuleGetFunction"), 0);
    EXPECT_EQ(live_device_blocks(), blocks);
    test::standin().set_attribute(0, test::kOptInShared, cap_);
  }
  EXPECT_TRUE(seen_.empty());
}

TEST_F(CqtFrameRoute, UnreadableOptInAttributePlansFor49152Bytes) {
  eps_bytes() = 4;
  const CqtOctave o = octave(8192, 2048, 8, 0);
  const auto run = [&] {
    return cqt_frame_launch_f32(kPadded, kOut, 1, 30000, o, 9, 8, 0, 0.0, 1, 0, nullptr);
  };
  // 8192 float frames need 67600 bytes: the device's 101376 take them, 49152 do not.
  test::standin().fail("cuDeviceGetAttribute", 1, 0, -1);
  EXPECT_FALSE(run());
  test::standin().clear_failures();
  EXPECT_TRUE(run());
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].shared, 67600u);
  eps_bytes() = 8;
  // The plan is made against the fallback while the attribute is unreadable; read again before
  // the launch it is lower than the plan: the shared-memory error, nothing launched.
  const CqtOctave o1024 = octave(1024, 256, 8, 0);
  test::standin().set_attribute(0, test::kOptInShared, 15000);
  test::standin().fail("cuDeviceGetAttribute", 1, 0, 1);
  try {
    cqt_frame_launch_f64(kPadded, kOut, 1, 5000, o1024, 9, 8, 0, 0.0, 1, 0, nullptr);
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "cqt: n_fft exceeds the device shared-memory limit");
  }
  EXPECT_EQ(seen_.size(), 1u);
  // Read normally, the same 15000 bytes make the route decline instead.
  EXPECT_FALSE(cqt_frame_launch_f64(kPadded, kOut, 1, 5000, o1024, 9, 8, 0, 0.0, 1, 0, nullptr));
}

TEST_F(CqtFrameRoute, BatchLimitAndNothingToWrite) {
  const CqtOctave o = octave(1024, 256, 8, 0);
  for (const std::int64_t batch : {std::int64_t{65536}, (std::int64_t{1} << 32) + 1}) {
    try {
      cqt_frame_launch_f64(kPadded, kOut, batch, 5000, o, 9, 8, 0, 0.0, 1, 0, nullptr);
      ADD_FAILURE() << "no error for " << batch;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "wispen_cqtf: batch exceeds grid.y limit");
    }
  }
  EXPECT_TRUE(seen_.empty());
  // No rows, no frames or no batch items: done without a launch.
  const CqtOctave none = octave(1024, 256, 0, 0);
  EXPECT_TRUE(cqt_frame_launch_f64(kPadded, kOut, 2, 5000, none, 9, 8, 0, 0.0, 1, 0, nullptr));
  EXPECT_TRUE(cqt_frame_launch_f64(kPadded, kOut, 2, 5000, o, 0, 8, 0, 0.0, 1, 0, nullptr));
  EXPECT_TRUE(cqt_frame_launch_f32(kPadded, kOut, 0, 5000, o, 9, 8, 0, 0.0, 1, 0, nullptr));
  EXPECT_TRUE(seen_.empty());
}

}  // namespace
}  // namespace wispen
