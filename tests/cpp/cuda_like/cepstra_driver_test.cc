// The cepstra driver's routes on an executor that records launches and runs nothing: the fused
// route's launch (grid, block and shared bytes against the mel kernel's launch contract and the
// shared-byte formula, the argument order, the tables, the key) on every core it plans, and
// the two-stage route with the peak and DCT kernels against their contracts where the fused
// route does not apply (a clamp, more than 24 frames per multiprocessor, a block beyond the
// opt-in shared memory). Every fused text of the table compiles for compute_75 and sm_86.
#include "cuda_like/ops/cepstra/cepstra_driver.h"

#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codegen/kernels/cepstra/cepstra_kernels.h"
#include "codegen/kernels/framed/mel_kernel.h"
#include "cuda/nvrtc_api.h"
#include "cuda_like/ops/cepstra/cepstra_mel_stage.h"
#include "cuda_like/ops/twiddle_tables.h"
#include "cuda_like/tables.h"
#include "kernel_dialect.h"
#include "module_executor.h"
#include "nvrtc_check.h"
#include "pool_fixture.h"
#include "window_arg.h"

namespace wispen {
namespace {

struct CepstraLaunch {
  std::string kernel;
  unsigned gx = 0, gy = 0, block = 0, shared = 0;
  bool cepstra_epilogue = false;  // the mel kernel carries the cepstra parameter D
  std::vector<devptr_t> ptrs;
  std::vector<std::int64_t> ints;
};

std::vector<CepstraLaunch>& cepstra_launches() {
  static std::vector<CepstraLaunch> all;
  return all;
}

// The image's program text: the stand-in NVRTC's "cubin" holds it right after the ELF header,
// its "PTX" is the text itself; either ends in a NUL.
const char* image_text(const void* image) {
  const auto* bytes = static_cast<const char*>(image);
  return std::memcmp(bytes, ELFMAG, SELFMAG) == 0 ? bytes + sizeof(Elf64_Ehdr) : bytes;
}

class CepstraRecordingModule final : public cuda_standin::LoadedModule {
 public:
  explicit CepstraRecordingModule(bool cepstra_epilogue) : cepstra_epilogue_(cepstra_epilogue) {}
  std::vector<std::string> kernel_names() const override {
    return {"wispen_mel", "wispen_frames", "wispen_rsplit", "wispen_smode",  "wispen_melred",
            "wispen_fft", "wispen_rfft",   "wispen_cepmax", "wispen_cepstra"};
  }
  // No sizes: the driver passes the caller's argument pointers through, read here at once.
  cuda_dl::result_t launch(const cuda_standin::KernelLaunch& l) override {
    CepstraLaunch s;
    s.kernel = std::string(l.kernel);
    s.gx = l.grid.x;
    s.gy = l.grid.y;
    s.block = l.block.x;
    s.shared = l.shared_bytes;
    auto ptr = [&](int i) { s.ptrs.push_back(*static_cast<const devptr_t*>(l.args[i])); };
    auto i32 = [&](int i) { s.ints.push_back(*static_cast<const std::int32_t*>(l.args[i])); };
    auto i64 = [&](int i) { s.ints.push_back(*static_cast<const std::int64_t*>(l.args[i])); };
    if (s.kernel == "wispen_mel") {
      // y, mel, tw, win, fb_lo, fb_off, fb_w, NFRAMES, SIG_LEN[, D]
      for (int i = 0; i < 7; ++i) ptr(i);
      i32(7);
      i32(8);
      s.cepstra_epilogue = cepstra_epilogue_;
      if (cepstra_epilogue_) ptr(9);
    } else if (s.kernel == "wispen_cepmax") {  // M, peak, n
      ptr(0);
      ptr(1);
      i64(2);
    } else if (s.kernel == "wispen_cepstra") {  // M, out, D, peak, nt, nf, topdb
      for (int i = 0; i < 4; ++i) ptr(i);
      i64(4);
      i32(5);
    }
    cepstra_launches().push_back(s);
    return 0;
  }

 private:
  bool cepstra_epilogue_;
};

class CepstraRecordingExecutor final : public cuda_standin::ModuleExecutor {
 public:
  std::unique_ptr<cuda_standin::LoadedModule> load(const void* image, int,
                                                   cuda_dl::result_t*) override {
    return std::make_unique<CepstraRecordingModule>(
        std::strstr(image_text(image), "#define NCEP ") != nullptr);
  }
};

constexpr int kMultiprocessors = 16;
constexpr double kEps = 1e-6;
constexpr double kLifter = 22.0;

class CepstraDriver : public test::DriverTest {
 protected:
  // The addresses the calls name: nothing runs, so nothing need be there.
  static constexpr devptr_t kY = 0x200000;
  static constexpr devptr_t kOut = 0x8000000;

  void SetUp() override {
    test::DriverTest::SetUp();
    install_ = reinterpret_cast<void (*)(void*)>(
        dlsym(test::standin().library, "cuda_standin_install_executor"));
    ASSERT_NE(install_, nullptr);
    const device_handle_t dev = ensure_device(0);
    shared_ = max_shared_per_block(dev);
    ASSERT_EQ(deviceMultiprocessorCount(&multiprocessors_, dev), 0);
    cepstra_launches().clear();
    install_(new CepstraRecordingExecutor());
  }
  void TearDown() override {
    if (install_ != nullptr) install_(nullptr);
    test::standin().set_attribute(0, test::kOptInShared, shared_);
    test::standin().set_attribute(0, kMultiprocessors, multiprocessors_);
    test::DriverTest::TearDown();
  }

  std::vector<CepstraLaunch>& seen_ = cepstra_launches();
  void (*install_)(void*) = nullptr;
  int shared_ = 0;
  int multiprocessors_ = 0;
};

// Overlapping bands of three bins.
std::vector<double> bank(int n_mels, int n_fft) {
  const int bins = n_fft / 2 + 1;
  std::vector<double> fb(static_cast<std::size_t>(n_mels * bins), 0.0);
  for (int m = 0; m < n_mels; ++m) {
    const int lo = m * (bins - 2) / (n_mels + 1);
    for (int k = lo; k < lo + 3 && k < bins; ++k) fb[static_cast<std::size_t>(m * bins + k)] = 0.5;
  }
  return fb;
}

int frame_count(int length, int n_fft, int hop, bool center) {
  return (length + (center ? n_fft : 0) - n_fft) / hop + 1;
}

struct FusedCase {
  bool dbl;
  int n_fft, hop;
  bool center;
  int batch, length;
  WindowKind window;
  devptr_t x;      // kY + 4: a float signal without paired loads
  int shared_cap;  // the device's opt-in shared memory, 0 as the stand-in reports it
  FrameCore core;
  bool global_twiddles;
};

TEST_F(CepstraDriver, FusedLaunchFollowsTheLaunchContractOnEveryCore) {
  const std::vector<FusedCase> cases = {
      {true, 256, 64, true, 2, 1000, WindowKind::kHann, kY, 0, FrameCore::kCooleyTukey, false},
      {false, 512, 128, true, 3, 1400, WindowKind::kHann, kY, 0, FrameCore::kWarp, false},
      {false, 2048, 512, false, 1, 4096, WindowKind::kNuttall, kY, 0, FrameCore::kEpt16, false},
      {false, 128, 32, true, 4, 700, WindowKind::kHamming, kY + 4, 0, FrameCore::kCooleyTukey,
       false},
      // A Turing part's 64 KiB: the double twiddles of 4096 points stay in global memory.
      {true, 4096, 1024, false, 1, 8192, WindowKind::kBlackman, kY, 65536, FrameCore::kCooleyTukey,
       true},
  };
  const int n_mels = 20, n_out = 13;
  const cuda_dl::NvrtcApi* nv = cuda_dl::nvrtc_api();
  ASSERT_NE(nv, nullptr);
  for (const FusedCase& c : cases) {
    SCOPED_TRACE(c.n_fft);
    test::standin().set_attribute(0, test::kOptInShared, c.shared_cap > 0 ? c.shared_cap : shared_);
    const device_handle_t dev = ensure_device(0);
    const int cap = max_shared_per_block(dev);
    const std::vector<double> fb = bank(n_mels, c.n_fft);
    const FilterBankView view{fb.data(), n_mels, c.n_fft / 2 + 1};
    const WindowArg w = test::named_window(c.window);
    const std::optional<FramePlan> plan =
        c.dbl ? cepstra_fused_plan<double>(c.batch, c.length, c.n_fft, c.hop, c.center, n_mels,
                                           n_out, kEps, w, c.x % 8 != 0, dev)
              : cepstra_fused_plan<float>(c.batch, c.length, c.n_fft, c.hop, c.center, n_mels,
                                          n_out, kEps, w, c.x % 8 != 0, dev);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->core, c.core);
    EXPECT_EQ(plan->twiddles_global, c.global_twiddles);
    EXPECT_EQ(plan->n_cep, n_out);
    EXPECT_EQ(plan->output_kind, 3);
    const codegen::GeneratedKernel k = codegen::gen_mel_kernel(*plan, kernel_dialect());

    seen_.clear();
    if (c.dbl) {
      cepstra_core<double>(c.x, kOut, c.batch, c.length, view, c.n_fft, c.hop, c.center, n_out,
                           kLifter, -1.0, kEps, w, 0, nullptr);
    } else {
      cepstra_core<float>(c.x, kOut, c.batch, c.length, view, c.n_fft, c.hop, c.center, n_out,
                          kLifter, -1.0, kEps, w, 0, nullptr);
    }
    ASSERT_EQ(seen_.size(), 1u);
    const CepstraLaunch& s = seen_[0];
    const int frames = frame_count(c.length, c.n_fft, c.hop, c.center);
    EXPECT_EQ(s.kernel, "wispen_mel");
    EXPECT_TRUE(s.cepstra_epilogue);
    EXPECT_EQ(s.gx, k.launch.grid_x(frames));
    EXPECT_EQ(s.gy, static_cast<unsigned>(c.batch));
    EXPECT_EQ(s.block, k.launch.block);
    EXPECT_EQ(s.shared, k.launch.shared_bytes);
    EXPECT_EQ(s.shared,
              static_cast<unsigned>(cepstra_mel_smem_bytes(*plan, c.dbl ? 16 : 8, n_mels)));
    EXPECT_LE(s.shared, static_cast<unsigned>(cap));
    const MelFilterbankTables& t = c.dbl ? filterbank_tables<double>(view, c.n_fft, false, 0)
                                         : filterbank_tables<float>(view, c.n_fft, false, 0);
    const std::vector<devptr_t> ptrs = {
        c.x,
        kOut,
        c.dbl ? split_twiddle_table_f64(c.n_fft) : split_twiddle_table_f32(c.n_fft),
        c.dbl ? window_table_f64(w, c.n_fft) : window_table_f32(w, c.n_fft),
        t.lo,
        t.off,
        t.w,
        c.dbl ? dct_table<double>(n_out, n_mels, kLifter)
              : dct_table<float>(n_out, n_mels, kLifter)};
    EXPECT_EQ(s.ptrs, ptrs);
    EXPECT_EQ(s.ints, (std::vector<std::int64_t>{frames, c.length}));
    const std::string key = cepstra_fused_key(*plan, 0, kLifter);
    EXPECT_EQ(key.ends_with("_g"), c.global_twiddles) << key;
    EXPECT_EQ(key.ends_with("_u"), c.x % 8 != 0) << key;
#if !defined(WISPEN_ADDRESS_SANITIZER)  // the sanitizer build checks the launches; NVRTC runs here
    const test::ArchProblems problems = test::compile_for_both_architectures(*nv, k.source);
    EXPECT_EQ(problems.compute_75, "") << key;
    EXPECT_EQ(problems.sm_86, "") << key;
#endif
  }
}

TEST_F(CepstraDriver, SharedBytesAndKeyOfAWorkedPlan) {
  // Double, 256 points: h = 128, one pad slot per 16 bins (p = 8), 192 staged twiddles; eight
  // frames of 16 threads fit: 16·(192 + 8·137) + 8·8·(20 + 129) = 30144 bytes.
  const device_handle_t dev = ensure_device(0);
  const std::optional<FramePlan> plan = cepstra_fused_plan<double>(
      2, 1000, 256, 64, true, 20, 13, kEps, test::named_window(WindowKind::kHann), false, dev);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->fpb, 8);
  EXPECT_EQ(plan->tpf, 16);
  EXPECT_EQ(cepstra_mel_smem_bytes(*plan, 16, 20), 30144);
  EXPECT_EQ(cepstra_fused_key(*plan, 3, kLifter), "raw_cepf_256_64_2_20_13_0_128_8_8_16_0_d3_e" +
                                                      double_bits_hex(kEps) + "_l" +
                                                      double_bits_hex(kLifter));
  // With 20000 bytes the frames per block drop until the block fits: 16·(192 + 5·137) +
  // 5·8·149 = 19992.
  test::standin().set_attribute(0, test::kOptInShared, 20000);
  const std::optional<FramePlan> low = cepstra_fused_plan<double>(
      2, 1000, 256, 64, true, 20, 13, kEps, test::named_window(WindowKind::kHann), false, dev);
  ASSERT_TRUE(low.has_value());
  EXPECT_EQ(low->fpb, 5);
  EXPECT_EQ(cepstra_mel_smem_bytes(*low, 16, 20), 19992);
}

// The route of a call and what its launches must be.
struct CepstraRouteCase {
  const char* what;
  double top_db;
  int batch;
  int multiprocessors;  // 0: as the stand-in reports
  int shared_cap;       // 0: as the stand-in reports
  bool fused;
};

TEST_F(CepstraDriver, TwoStageRouteWhereTheFusedRouteDoesNotApply) {
  // 128 double points, hop 32, centred, 600 samples: 19 frames per signal.
  const int n_fft = 128, hop = 32, length = 600, n_mels = 10, n_out = 12;
  const int frames = frame_count(length, n_fft, hop, true);
  ASSERT_EQ(frames, 19);
  // One frame per block needs 16·(96 + 69) + 8·(10 + 65) = 3240 bytes, the mel kernel alone
  // 3160.
  const std::vector<CepstraRouteCase> cases = {
      {"no clamp", -1.0, 2, 0, 0, true},
      {"a clamp", 0.0, 2, 0, 0, false},
      {"more than 24 frames per multiprocessor", -1.0, 24, 18, 0, false},
      {"24 frames per multiprocessor", -1.0, 24, 19, 0, true},
      {"block beyond the shared memory", -1.0, 2, 0, 3200, false},
  };
  const std::vector<double> fb = bank(n_mels, n_fft);
  const FilterBankView view{fb.data(), n_mels, n_fft / 2 + 1};
  for (const CepstraRouteCase& c : cases) {
    SCOPED_TRACE(c.what);
    test::standin().set_attribute(0, kMultiprocessors,
                                  c.multiprocessors > 0 ? c.multiprocessors : multiprocessors_);
    test::standin().set_attribute(0, test::kOptInShared, c.shared_cap > 0 ? c.shared_cap : shared_);
    seen_.clear();
    cepstra_core<double>(kY, kOut, c.batch, length, view, n_fft, hop, true, n_out, 0.0, c.top_db,
                         kEps, test::named_window(WindowKind::kHann), 0, nullptr);
    ASSERT_FALSE(seen_.empty());
    if (c.fused) {
      ASSERT_EQ(seen_.size(), 1u);
      EXPECT_TRUE(seen_[0].cepstra_epilogue);
      continue;
    }
    const bool clamp = c.top_db >= 0;
    ASSERT_EQ(seen_.size(), clamp ? 3u : 2u);
    const CepstraLaunch& mel = seen_[0];
    EXPECT_EQ(mel.kernel, "wispen_mel");
    EXPECT_FALSE(mel.cepstra_epilogue);
    const devptr_t block = mel.ptrs[1];  // the dB mel rows between the stages
    const std::int64_t rows = static_cast<std::int64_t>(c.batch) * frames;
    if (clamp) {
      const codegen::LaunchContract peak =
          codegen::gen_cepmax_kernel(Precision::kDouble, Precision::kDouble, kernel_dialect())
              .launch;
      const CepstraLaunch& s = seen_[1];
      EXPECT_EQ(s.kernel, "wispen_cepmax");
      EXPECT_EQ(s.gx, static_cast<unsigned>(c.batch));  // a block per signal
      EXPECT_EQ(s.gy, 1u);
      EXPECT_EQ(s.block, peak.block);
      EXPECT_EQ(s.shared, peak.shared_bytes);
      EXPECT_EQ(s.ptrs[0], block);
      EXPECT_EQ(s.ints, (std::vector<std::int64_t>{std::int64_t{n_mels} * frames}));
    }
    const codegen::LaunchContract dct =
        codegen::gen_cepstra_kernel(n_mels, n_out, Precision::kDouble, Precision::kDouble, clamp,
                                    kernel_dialect())
            .launch;
    const CepstraLaunch& s = seen_.back();
    EXPECT_EQ(s.kernel, "wispen_cepstra");
    EXPECT_EQ(s.gx, dct.grid_x(rows * n_out));
    EXPECT_EQ(s.gy, 1u);
    EXPECT_EQ(s.block, dct.block);
    EXPECT_EQ(s.shared, dct.shared_bytes);
    EXPECT_EQ(s.ptrs[0], block);
    EXPECT_EQ(s.ptrs[1], kOut);
    EXPECT_EQ(s.ptrs[2], dct_table<double>(n_out, n_mels, 0.0));
    if (clamp) {
      EXPECT_EQ(s.ptrs[3], seen_[1].ptrs[1]);  // the peaks
    }
    EXPECT_EQ(s.ints, (std::vector<std::int64_t>{rows, frames}));
  }
}

TEST_F(CepstraDriver, BatchesPastTheGridAreRefusedBeforeAnyLaunch) {
  const std::vector<double> fb = bank(10, 128);
  const FilterBankView view{fb.data(), 10, 65};
  auto call = [&](std::int64_t batch) {
    cepstra_core<double>(kY, kOut, batch, 600, view, 128, 32, true, 12, 0.0, -1.0, kEps,
                         test::named_window(WindowKind::kHann), 0, nullptr);
  };
  // Without a multiprocessor count the fused route takes any batch: 2^32 + 1 rows must not
  // wrap to one.
  test::standin().set_attribute(0, kMultiprocessors, 0);
  seen_.clear();
  try {
    call((std::int64_t{1} << 32) + 1);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "wispen_mel: batch exceeds grid.y limit");
  }
  // The two stages: rows past the DCT kernel's grid (and a work block past 64 bits).
  test::standin().set_attribute(0, kMultiprocessors, multiprocessors_);
  for (const std::int64_t batch : {std::int64_t{1} << 40, std::int64_t{1} << 62}) {
    try {
      call(batch);
      ADD_FAILURE() << "no error for " << batch;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "wispen_cepstra: batch * frames * n_out exceeds the grid.x limit");
    }
  }
  EXPECT_TRUE(seen_.empty());
}

}  // namespace
}  // namespace wispen
