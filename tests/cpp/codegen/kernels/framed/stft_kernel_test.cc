// The fused STFT kernel: its heads, defines and launch contracts per plan, the four-step
// refusal, a compile grid over lengths, cores, precisions, storage and output kinds with the real
// NVRTC, and runs on the stand-in driver's CPU executor against the CPU engine's real FFT of the
// reflect-padded, windowed frames, every output kind, every core, centred or not.
#include "codegen/kernels/framed/stft_kernel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <future>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "codegen/cuda_backend.h"
#include "codegen/kernels/fft_radices.h"
#include "codegen/kernels/fft_radix_plan.h"
#include "codegen/kernels/framed/hann_window.h"
#include "codegen/kernels/framed/stft_stores.h"
#include "codegen/kernels/kernel_case_tables.h"
#include "codegen/kernels/kernel_harness.h"
#include "codegen/kernels/text_search.h"
#include "cuda/compile.h"
#include "cuda/context.h"
#include "cuda/gpu_wrappers.h"
#include "cuda_like/ops/twiddle_tables.h"
#include "engine/rfft/batch.h"

namespace wispen::codegen {
namespace {

using test::DeviceBytes;
using test::first_rader_prime;
using test::hann;
using test::has;
using test::stft_plan;

// Works on text and contracts alone, without compiling. Kinds 0 to 3 stand for complex, magnitude,
// power and decibel output, so only kind 0 expects a two-component out pointer.
TEST(StftKernel, HeadsDefinesAndContracts) {
  struct Case {
    FramePlan plan;
    const char* comment;  // "" for the mixed variants (no header comment)
    const char* out_param;
    // For the power-of-two plans the block is TPF times frames per block, for example 64 * 2 = 128
    // and 32 * 8 = 256.
    unsigned block, frames_per_block;
    std::vector<std::string> params;
  };
  const std::vector<std::string> plain = {"y", "out", "tw", "win", "NFRAMES", "SIG_LEN"};
  FramePlan db = stft_plan(Precision::kDouble, 1024, 256, 512, 4096, 3);
  FramePlan half = stft_plan(Precision::kFloat, 512, 128, 256, 4096, 0);
  // Half is a storage choice only: the plan still computes in float, and just the types of the
  // signal and output buffers change.
  half.in_prec = half.out_prec = Precision::kHalf;
  const Case cases[] = {
      {stft_plan(Precision::kFloat, 1024, 256, 512, 4096, 0),
       "// wispen rfft<1024, EPT<8>, TPF<64>, FPB<2>> core=ct\n", "float2* __restrict__ out", 128,
       2, plain},
      {half, "// wispen rfft<512, EPT<8>, TPF<32>, FPB<8>> core=warp\n",
       "__half2* __restrict__ out", 256, 8, plain},
      {stft_plan(Precision::kFloat, 2048, 512, 1024, 8192, 1),
       "// wispen rfft<2048, EPT<16>, TPF<64>, FPB<4>> core=ept16\n", "float* __restrict__ out",
       256, 4, plain},
      {db, "// wispen rfft<1024, EPT<8>, TPF<64>, FPB<2>> core=ct\n", "double* __restrict__ out",
       128, 2, plain},
      {stft_plan(Precision::kFloat, 12, 3, 6, 100, 2), "", "float* __restrict__ out", 32, 1, plain},
      {stft_plan(Precision::kDouble, 15, 4, 7, 100, 0), "", "double2* __restrict__ out", 32, 2,
       plain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.plan.n_fft));
    const GeneratedKernel k = gen_stft_kernel(c.plan, cuda_backend());
    // A real transform keeps n/2 + 1 bins with integer division, so length 12 gives 7 and the odd
    // length 15 gives 8.
    const std::string nb = "#define NB " + std::to_string(c.plan.n_fft / 2 + 1) + "\n";
    EXPECT_TRUE(has(k.source, nb));
    EXPECT_TRUE(has(k.source, "#define EPS 1e-10\n"));
    EXPECT_TRUE(has(k.source, c.out_param)) << k.source.substr(0, 2000);
    EXPECT_TRUE(has(k.source, "__launch_bounds__(" + std::to_string(c.block) + ")"));
    // An empty comment marks a mixed-radix plan, whose source must lack the frame-count define,
    // the staged table size and the bit reversal that the other cores carry.
    if (*c.comment != '\0') {
      EXPECT_TRUE(k.source.starts_with(c.comment)) << k.source.substr(0, 200);
      EXPECT_TRUE(has(k.source, "#define F " + std::to_string(c.frames_per_block) + "\n"));
      EXPECT_TRUE(has(k.source, " brev("));
    } else {
      EXPECT_FALSE(has(k.source, "#define F ") || has(k.source, "#define TWN") ||
                   has(k.source, " brev("));
    }
    EXPECT_EQ(k.launch.entry, "wispen_stft");
    EXPECT_EQ(k.launch.block, c.block);
    EXPECT_EQ(k.launch.rows_per_block, c.frames_per_block);
    // The launch must reserve exactly what the plan computed, since the runs below pass this field
    // on as the shared memory size.
    EXPECT_EQ(k.launch.shared_bytes, static_cast<std::uint32_t>(c.plan.block_smem_bytes()));
    EXPECT_EQ(k.launch.params, c.params);
  }
  // Double with staged twiddles: TWN counts the staged table.
  const FramePlan d256 = stft_plan(Precision::kDouble, 256, 64, 128, 2048, 0);
  // The define checked next depends on staging, so a planner change that turns it off should stop
  // the test here with a clear cause.
  ASSERT_TRUE(d256.twiddles_staged);
  EXPECT_TRUE(has(gen_stft_kernel(d256, cuda_backend()).source, "#define TWN 192\n"));
  // Feature plans declare their parameters where the kernel's list has them.
  FramePlan contrast = stft_plan(Precision::kFloat, 512, 128, 256, 4096, 0);
  // Feature 4 reads band edges and quantile counts, so bt and bq come between the window and the
  // frame count. Feature 0 drops these two but keeps the four trailing scalars, which gives the
  // feature kernels a common tail.
  contrast.feature = 4;
  EXPECT_EQ(stft_launch_contract(contrast, cuda_backend(), 256, 8).params,
            (std::vector<std::string>{"y", "out", "tw", "win", "bt", "bq", "NFRAMES", "SIG_LEN",
                                      "fstep", "pp", "amin", "roll"}));
  contrast.feature = 0;
  EXPECT_EQ(stft_launch_contract(contrast, cuda_backend(), 256, 8).params,
            (std::vector<std::string>{"y", "out", "tw", "win", "NFRAMES", "SIG_LEN", "fstep", "pp",
                                      "amin", "roll"}));
  // The value is pasted into generated source as a literal, so its spelling matters: small values
  // keep an exponent, while 0.001 stays in plain decimal form.
  EXPECT_EQ(eps_text(1e-10), "1e-10");
  EXPECT_EQ(eps_text(0.001), "0.001");
}

// The plan is valid at first and then switched to the four-step core by hand, with 32 * 16 = 512
// being half of the transform length.
TEST(StftKernel, FourStepIsRefused) {
  FramePlan p = stft_plan(Precision::kFloat, 1024, 256, 512, 4096, 0);
  p.core = FrameCore::kFourStep;
  p.n1 = 32;
  p.n2 = 16;
  // Written as try and catch, not EXPECT_THROW, because the message is compared as well; an
  // exception of another type escapes and fails the test.
  try {
    gen_stft_kernel(p, cuda_backend());
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "stft: FourStep core must route to the staged path (n1=32 n2=16)");
  }
}

TEST(StftKernel, CompilesOverAGrid) {
  if (!test::nvrtc_present()) GTEST_SKIP() << "no NVRTC";
  std::vector<FramePlan> grid = test::stft_compile_grid();
  // Sanitizer builds are limited to the first two plans of the grid.
  if (test::kSanitizerBuild) grid.resize(2);
  std::vector<std::future<std::string>> jobs;
  for (const FramePlan& plan : grid) {
    // The plan is captured by value, so a job does not depend on the loop variable. A job returns
    // text and leaves the assertion to the test thread, with the length put in front of any
    // problem to identify the plan.
    jobs.push_back(std::async(std::launch::async, [plan] {
      const std::string problems =
          test::compile_problems(gen_stft_kernel(plan, cuda_backend()).source);
      return problems.empty() ? problems : "n_fft " + std::to_string(plan.n_fft) + ": " + problems;
    }));
    // Draining after each second job keeps at most two compilations running at once.
    if (jobs.size() % 2 == 0) {
      for (auto& j : jobs) EXPECT_EQ(j.get(), "");
      jobs.clear();
    }
  }
  // Collects the one job left over when the grid has an odd number of plans.
  for (auto& j : jobs) EXPECT_EQ(j.get(), "");
}

// The spectra of every reflect-padded frame times the window.
std::vector<std::complex<double>> reference(const std::vector<double>& x, int rows,
                                            const FramePlan& plan, int frames,
                                            const std::vector<double>& w) {
  const int n = plan.n_fft;
  const int len = plan.sig_len;
  // Frames are laid out one after another, row by row, so the batch transform below can treat rows
  // * frames as a flat list of length-n signals.
  std::vector<double> framed(static_cast<std::size_t>(rows) * frames * n);
  for (int b = 0; b < rows; ++b) {
    for (int f = 0; f < frames; ++f) {
      for (int p = 0; p < n; ++p) {
        // pos is an index into the padded signal and s the sample it mirrors, without repeating
        // the edge sample. With pad = 6 and len = 100, pos 5 maps to 1, pos 6 to 0, pos 105 to 99
        // and pos 106 to 98. The pad must be smaller than len, or s leaves the signal.
        const int pos = f * plan.hop + p;
        const int s = pos < plan.pad          ? plan.pad - pos
                      : pos >= plan.pad + len ? 2 * len - 2 + plan.pad - pos
                                              : pos - plan.pad;
        framed[(static_cast<std::size_t>(b) * frames + f) * n + p] =
            x[static_cast<std::size_t>(b) * len + s] * w[static_cast<std::size_t>(p)];
      }
    }
  }
  // The result is ordered (row, frame, bin) with bins adjacent, which is also the order the
  // kernel's output is compared in.
  std::vector<std::complex<double>> out(static_cast<std::size_t>(rows) * frames * (n / 2 + 1));
  rfft_batch_f64(framed.data(), out.data(), static_cast<std::int64_t>(rows) * frames, n);
  return out;
}

struct StftRunCase {
  const char* what;
  Precision prec, storage;
  // kind and window_mode go into the plan as plain numbers, and core_req is a request to the
  // planner. The two 2048-point cases differ in it alone: 0 leads to the EPT16 core and 1 to
  // Cooley-Tukey.
  int n_fft, hop, pad, sig_len, kind, window_mode, core_req;
  FrameCore core;  // what the planner is expected to choose
};

// clang-format off
const StftRunCase kStftRunCases[] = {
    // what, prec, storage, n_fft, hop, pad, sig_len, kind, window mode, core request, core
    {"f32 warp centred hann", Precision::kFloat, Precision::kFloat, 512, 128, 256, 2000, 0, 1, 0, FrameCore::kWarp},
    {"f32 ept16 magnitude", Precision::kFloat, Precision::kFloat, 2048, 512, 0, 5000, 1, 0, 0, FrameCore::kEpt16},
    {"f32 ct 2048 magnitude", Precision::kFloat, Precision::kFloat, 2048, 512, 0, 5000, 1, 0, 1, FrameCore::kCooleyTukey},
    {"f64 ct staged", Precision::kDouble, Precision::kDouble, 256, 64, 128, 1000, 0, 0, 0, FrameCore::kCooleyTukey},
    {"f64 ct dB", Precision::kDouble, Precision::kDouble, 1024, 300, 512, 3000, 3, 0, 0, FrameCore::kCooleyTukey},
    {"f32 half storage power", Precision::kFloat, Precision::kHalf, 64, 16, 32, 300, 2, 1, 0, FrameCore::kCooleyTukey},
    {"f32 mixed 12", Precision::kFloat, Precision::kFloat, 12, 3, 6, 100, 0, 1, 0, FrameCore::kMixed},
    {"f64 mixed rader 34 power", Precision::kDouble, Precision::kDouble, 34, 9, 17, 200, 2, 0, 0, FrameCore::kMixed},
    {"f64 pair 15 odd frames", Precision::kDouble, Precision::kDouble, 15, 4, 7, 114, 0, 0, 0, FrameCore::kMixed},
    {"f32 pair 45 magnitude", Precision::kFloat, Precision::kFloat, 45, 11, 0, 300, 1, 2, 0, FrameCore::kMixed},
};
// clang-format on

double tolerance(const StftRunCase& c) {
  // Storage is tested first because rounding to half on input and output outweighs the error of a
  // transform computed in float.
  if (c.storage == Precision::kHalf) return 5e-3;
  return c.prec == Precision::kDouble ? 1e-11 : 2e-5;
}

TEST(StftKernel, SpectraAgainstTheEngine) {
  if (!test::nvrtc_present()) GTEST_SKIP() << "no NVRTC";
  for (const StftRunCase& c : kStftRunCases) {
    // Sanitizer builds run the smallest transform alone.
    if (test::kSanitizerBuild && std::string(c.what) != "f32 mixed 12") continue;
    SCOPED_TRACE(c.what);
    FramePlan plan = stft_plan(c.prec, c.n_fft, c.hop, c.pad, c.sig_len, c.kind, c.core_req);
    plan.in_prec = plan.out_prec = c.storage;
    plan.window_mode = c.window_mode;
    // Stops a case whose planner choice has moved, since it would otherwise pass while exercising
    // a different core than the one it names.
    ASSERT_EQ(plan.core, c.core);
    const GeneratedKernel k = gen_stft_kernel(plan, cuda_backend());
    ASSERT_EQ(test::compile_problems(k.source), "");
    const int rows = 3;
    const int frames = plan.n_frames;
    std::vector<double> x = test::random_real(static_cast<std::size_t>(rows) * c.sig_len, 41);
    const std::vector<unsigned char> xin = test::pack_real(x, c.storage);
    // Modes 0 and 1 are checked against the same Hann window. Mode 2 uses a different one, so a
    // kernel that fell back to Hann there would miss the reference.
    std::vector<double> w = c.window_mode == 2 ? std::vector<double>(c.n_fft, 0.0) : hann(c.n_fft);
    if (c.window_mode == 2) {
      // A Hamming window in periodic form, dividing by n and not n - 1; it starts at 0.54 - 0.46 =
      // 0.08, not at zero.
      for (int p = 0; p < c.n_fft; ++p) w[p] = 0.54 - 0.46 * std::cos(2 * M_PI * p / c.n_fft);
    }
    std::vector<double> wv = w;
    const std::vector<unsigned char> win = test::pack_real(wv, c.prec);
    // A power of two has a single set bit, so clearing the lowest one gives zero: 64 & 63 is 0,
    // while 12 & 11 is 8.
    const bool pow2 = (c.n_fft & (c.n_fft - 1)) == 0;
    // Double kernels read the split table (power of two) or the FFT table the mixed prologue
    // registers: period n_fft for one frame, 2*n_fft for a frame pair.
    std::vector<std::complex<double>> tw =
        pow2 ? half_spectrum_twiddles(c.n_fft)
             : fft_twiddles_host(plan.two_for_one ? 2 * c.n_fft : c.n_fft, first_rader_prime(plan));
    // Guarantees at least one element, so that the device buffer behind the tw argument is not
    // empty.
    if (tw.empty()) tw.push_back(0.0);
    // Twiddles and window are packed in the compute precision; the signal and the output follow
    // the storage precision, which differs in the half case.
    const std::vector<unsigned char> twb = test::pack_complex(tw, c.prec);
    const std::vector<std::complex<double>> ref = reference(x, rows, plan, frames, w);
    // This counts the bins of all rows and frames together, not those of one frame.
    const std::size_t bins = ref.size();
    const std::size_t elem = (c.kind == 0 ? 2 : 1) * test::real_bytes(c.storage);
    // Four additional elements stay filled with the sentinel and reveal writes past the last bin.
    const std::size_t bytes = (bins + 4) * elem;
    test::select_device(test::kDevice86);
    DeviceBytes dy(xin), dout(std::vector<unsigned char>(bytes, test::kSentinelByte)), dtw(twb),
        dwin(win);
    // Scalars are passed by address, in local variables that outlive the synchronisation below.
    int nframes = frames, sig_len = c.sig_len;
    std::vector<void*> args = {dy.arg(), dout.arg(), dtw.arg(), dwin.arg(), &nframes, &sig_len};
    ASSERT_EQ(args.size(), k.launch.params.size());
    const device_handle_t dev = ensure_device(test::kDevice86);
    const kernel_function_t fn = get_function(
        "framed_test_" + std::to_string(kernel_disk_key(k.source, k.launch.entry)) + "_", dev,
        [&] { return k.source; }, k.launch.entry.c_str());
    // The x grid is derived from the frame count, because one block handles several frames in some
    // plans; the y grid has one row per signal.
    ASSERT_EQ(launch_kernel(fn, k.launch.grid_x(frames), rows, k.launch.block,
                            k.launch.shared_bytes, args.data(), k.launch.entry.c_str(), nullptr),
              0);
    ASSERT_EQ(deviceSynchronize(), 0);
    const auto raw = dout.read<unsigned char>(bytes);
    EXPECT_TRUE(test::sentinel_kept(raw, bins * elem, bytes));
    if (c.kind == 0) {
      const auto out = test::unpack_complex(raw, bins, c.storage);
      EXPECT_LE(test::max_abs_diff(out, ref, bins), tolerance(c) * test::max_abs(ref, bins));
      continue;
    }
    std::vector<double> want(bins);
    for (std::size_t i = 0; i < bins; ++i) {
      const double pw = std::norm(ref[i]);
      // The decibel form adds 1e-10 to the power before the logarithm, the same constant as the
      // kernel's EPS, so a zero bin gives -100 dB and not minus infinity.
      want[i] = c.kind == 1 ? std::sqrt(pw) : c.kind == 2 ? pw : 10.0 * std::log10(pw + 1e-10);
    }
    const auto out = test::unpack_real(raw, bins, c.storage);
    // The bound scales with the largest expected value, so tiny bins are held to an absolute error
    // and not to a relative one of their own.
    EXPECT_LE(test::max_abs_diff(out, want, bins), tolerance(c) * test::max_abs(want, bins));
  }
}

}  // namespace
}  // namespace wispen::codegen

namespace wispen::codegen {
namespace {

// Pins the source that follows the transform when a plan asks for a frame statistic: one value per
// frame, or one per band for contrast, replaces the stored spectrum.
TEST(StftFeatureEpilogue, Texts) {
  FramePlan p = stft_plan(Precision::kFloat, 256, 64, 128, 2048, 1);
  p.feature = 0;
  const std::string centroid = gen_stft_kernel(p, cuda_backend()).source;
  EXPECT_TRUE(has(centroid,
                  "  I64 oi = (I64)batch * NFRAMES + frame;\n"
                  "  if (tid == 0) { float den = red0[0]; if (den < 1e-10f) den = "
                  "1e-10f; out[oi] = (float)(red1[0] / den); }\n"));
  // The scratch area begins behind the transform's shared memory, and the byte count is divided by
  // 8 because a float complex element takes 8 bytes. Each frame of the block then owns NB + 2 *
  // TPF floats, so neighbours do not overlap.
  EXPECT_TRUE(has(centroid, "  float* work = (float*)(sh_all + " +
                                std::to_string(p.fft_smem_bytes() / 8) +
                                ") + (I64)f_local * (NB + 2 * TPF);\n"));
  // No per-bin store may remain, as the output buffer of a feature plan has no room for a full
  // spectrum.
  EXPECT_FALSE(has(centroid, "out[ob + "));
  // A feature plan that still carries the complex output kind stores real values all the same.
  FramePlan kind0 = p;
  kind0.output_kind = 0;
  EXPECT_TRUE(has(gen_stft_kernel(kind0, cuda_backend()).source, "float* __restrict__ out"));
  // Flatness is the mean of the logarithms put through exp, divided by the plain mean, with both
  // sums divided by NB.
  FramePlan fd = stft_plan(Precision::kDouble, 256, 64, 128, 2048, 1);
  fd.feature = 2;
  EXPECT_TRUE(has(gen_stft_kernel(fd, cuda_backend()).source,
                  "if (tid == 0) out[oi] = (double)((exp(red1[0] / (double)NB)) / (red0[0] / "
                  "(double)NB));"));
  FramePlan c = stft_plan(Precision::kFloat, 256, 64, 128, 2048, 1);
  c.feature = 4;
  c.n_bands = 3;
  c.contrast_scratch = 64;
  const std::string contrast = gen_stft_kernel(c, cuda_backend()).source;
  // The factor is 10 / ln 10, so a difference of natural logarithms becomes decibels.
  EXPECT_TRUE(has(contrast, "  r = (float)4.3429448190325184 * (logf(pv) - logf(vv));\n"));
  // Slots beyond the band's bins get a value near the top of the float range, so in ascending
  // order the padding lands behind real magnitudes.
  EXPECT_TRUE(has(contrast, "vals[i] = i < nin ? mag[lo + i] : 3.0e38f;"));
  // Bands are adjacent within a frame, matching the f * 3 + b index used for the expected contrast
  // values below.
  EXPECT_TRUE(has(contrast, "I64 oi = ((I64)batch * NFRAMES + frame) * 3 + band;"));
}

// Launches a fused STFT kernel over `rows` rows; `extra` are the parameters after the four
// pointers, in the contract's order.
std::vector<unsigned char> run_stft(const GeneratedKernel& k, int frames, int rows,
                                    std::vector<void*> args, std::size_t out_bytes,
                                    DeviceBytes& out) {
  // These are EXPECT checks because ASSERT cannot be used in a function that returns a value;
  // execution goes on after a failure.
  EXPECT_EQ(args.size(), k.launch.params.size());
  const device_handle_t dev = ensure_device(test::kDevice86);
  const kernel_function_t fn = get_function(
      "framed_test_" + std::to_string(kernel_disk_key(k.source, k.launch.entry)) + "_", dev,
      [&] { return k.source; }, k.launch.entry.c_str());
  EXPECT_EQ(
      launch_kernel(fn, k.launch.grid_x(frames), static_cast<std::uint32_t>(rows), k.launch.block,
                    k.launch.shared_bytes, args.data(), k.launch.entry.c_str(), nullptr),
      0);
  EXPECT_EQ(deviceSynchronize(), 0);
  // out must be the buffer whose address is already in args, since nothing here connects the two.
  return out.read<unsigned char>(out_bytes);
}

// numpy forms of the frame statistics on S = |X| of one frame.
double feature_ref(int feature, const std::complex<double>* x, int nb, double fstep, double pp,
                   double amin, double roll) {
  std::vector<double> m(static_cast<std::size_t>(nb));
  for (int i = 0; i < nb; ++i) m[i] = std::abs(x[i]);
  double s = 0, sf = 0;
  for (int i = 0; i < nb; ++i) {
    s += m[i];
    sf += fstep * i * m[i];
  }
  // The floor keeps a silent frame from dividing by zero; its centroid comes out as 0.
  const double den = std::max(s, 1e-10);
  // The centroid is the magnitude-weighted mean frequency: magnitudes 1 and 3 with fstep 10 give
  // 30 / 4 = 7.5.
  if (feature == 0) return sf / den;
  if (feature == 1) {
    double a = 0;
    // Bandwidth weights each bin's distance from the centroid. Continuing with magnitudes 1 and 3,
    // pp = 1 gives (7.5 + 3 * 2.5) / 4 = 3.75.
    for (int i = 0; i < nb; ++i) a += m[i] * std::pow(std::abs(fstep * i - sf / den), pp);
    return std::pow(a / den, 1.0 / pp);
  }
  if (feature == 2) {
    double lg = 0, ar = 0;
    for (int i = 0; i < nb; ++i) {
      // The power is floored before the logarithm, which keeps an empty bin finite, and the
      // floored value enters both means.
      const double pw = std::max(m[i] * m[i], amin);
      lg += std::log(pw);
      ar += pw;
    }
    // The geometric mean over the arithmetic mean, which is 1 for a flat spectrum and falls
    // towards 0 as energy gathers in few bins.
    return std::exp(lg / nb) / (ar / nb);
  }
  // Rolloff is the first bin at which the running sum reaches the given share. Magnitudes 1, 2, 1
  // with roll 0.85 need 3.4, and the sums 1, 3, 4 reach it at bin 2. A silent frame stops at bin
  // 0, because 0 >= 0 holds.
  double acc = 0;
  for (int i = 0; i < nb; ++i) {
    acc += m[i];
    if (acc >= roll * s) return fstep * i;
  }
  // Reached when the sum stays below the threshold, as with a roll above 1; the last bin is then
  // the answer.
  return fstep * (nb - 1);
}

// Runs the statistics end to end: the expected values start from the double reference spectra, so
// errors of the transform and of the epilogue are both within the compared difference.
TEST(StftFeatureEpilogue, FeaturesAgainstNumpyForms) {
  if (!test::nvrtc_present()) GTEST_SKIP() << "no NVRTC";
  struct Case {
    const char* what;
    Precision prec;
    int n_fft, feature;
    double pp, roll, amin;
    bool linear;  // contrast: linear difference
  };
  const Case cases[] = {
      {"f32 centroid", Precision::kFloat, 256, 0, 2.0, 0.0, 1e-10, false},
      {"f64 bandwidth p=2", Precision::kDouble, 128, 1, 2.0, 0.0, 1e-10, false},
      {"f32 bandwidth p=1", Precision::kFloat, 512, 1, 1.0, 0.0, 1e-10, false},
      {"f64 flatness", Precision::kDouble, 256, 2, 2.0, 0.0, 1e-10, false},
      {"f32 rolloff", Precision::kFloat, 1024, 3, 2.0, 0.85, 1e-10, false},
      {"f64 contrast log", Precision::kDouble, 256, 4, 0.0, 0.0, 1e-10, false},
      {"f32 contrast linear", Precision::kFloat, 512, 4, 0.0, 1.0, 1e-10, true},
  };
  for (const Case& c : cases) {
    if (test::kSanitizerBuild && std::string(c.what) != "f64 contrast log") continue;
    SCOPED_TRACE(c.what);
    // A quarter-length hop with half a frame of padding on both sides, over a signal six frames
    // long, so the reflected edges are covered too.
    const int hop = c.n_fft / 4, pad = c.n_fft / 2, len = 6 * c.n_fft, rows = 2;
    FramePlan plan = stft_plan(c.prec, c.n_fft, hop, pad, len, 1);
    plan.feature = c.feature;
    const int nb = c.n_fft / 2 + 1;
    // Bands of 3 (padded to 4), 4 and the rest of the bins, q = 1, 4 (q = nin), 2.
    std::vector<int> bt = {1, 4, 8, nb}, bq = {1, 4, 2};
    if (c.feature == 4) {
      plan.n_bands = 3;
      // Rounds the widest band up to a power of two: n_fft 256 leaves 129 - 8 = 121 bins and needs
      // 128 slots, and 512 leaves 249 and needs 256.
      int widest = 2;
      while (widest < nb - 8) widest *= 2;
      plan.contrast_scratch = widest;
    }
    const GeneratedKernel k = gen_stft_kernel(plan, cuda_backend());
    ASSERT_EQ(test::compile_problems(k.source), "");
    std::vector<double> x = test::random_real(static_cast<std::size_t>(rows) * len, 51);
    const std::vector<unsigned char> xin = test::pack_real(x, c.prec);
    std::vector<double> w = hann(c.n_fft);
    std::vector<double> wv = w;
    const std::vector<unsigned char> win = test::pack_real(wv, c.prec);
    // The lengths in this table are all powers of two, so the split table fits without the choice
    // made in the spectrum test.
    std::vector<std::complex<double>> tw = half_spectrum_twiddles(c.n_fft);
    const std::vector<unsigned char> twb = test::pack_complex(tw, c.prec);
    const int frames = plan.n_frames;
    const auto spec = reference(x, rows, plan, frames, w);
    const std::size_t per_frame = c.feature == 4 ? 3 : 1;
    const std::size_t count = static_cast<std::size_t>(rows) * frames * per_frame;
    std::vector<double> want(count);
    // The spacing between neighbouring bins; bin i lies at i * fstep both here and in the scalar
    // handed to the kernel.
    const double fstep = 22050.0 / c.n_fft;
    for (std::size_t f = 0; f < static_cast<std::size_t>(rows) * frames; ++f) {
      const std::complex<double>* X = spec.data() + f * nb;
      if (c.feature < 4) {
        want[f] = feature_ref(c.feature, X, nb, fstep, c.pp, c.amin, c.roll);
        continue;
      }
      for (int b = 0; b < 3; ++b) {
        std::vector<double> v;
        for (int i = bt[b]; i < bt[b + 1]; ++i) v.push_back(std::abs(X[i]));
        // After the ascending sort the first q values form the valley and the last q the peak,
        // each averaged over q.
        std::sort(v.begin(), v.end());
        const int q = bq[b], n = static_cast<int>(v.size());
        double pv = 0, vv = 0;
        for (int i = 0; i < q; ++i) vv += v[i];
        for (int i = n - q; i < n; ++i) pv += v[i];
        pv /= q;
        vv /= q;
        // In the logarithmic form amin is applied to each mean separately, after averaging; the
        // linear form has no floor.
        want[f * 3 + b] =
            c.linear ? pv - vv : 10.0 * std::log10(std::max(pv, c.amin) / std::max(vv, c.amin));
      }
    }
    const std::size_t bytes = (count + 4) * test::real_bytes(c.prec);
    test::select_device(test::kDevice86);
    DeviceBytes dy(xin), dout(std::vector<unsigned char>(bytes, test::kSentinelByte)), dtw(twb),
        dwin(win), dbt(bt), dbq(bq);
    int nframes = frames, sig_len = len;
    // The trailing scalars have the compute precision, so their width is known only at run time.
    // Each gets an 8-byte buffer, of which a float case fills the first 4 bytes.
    std::vector<unsigned char> sfstep(8), spp(8), samin(8), sroll(8);
    const auto put = [&](std::vector<unsigned char>& dst, double v) {
      if (c.prec == Precision::kDouble) {
        std::memcpy(dst.data(), &v, 8);
      } else {
        const float f = static_cast<float>(v);
        std::memcpy(dst.data(), &f, 4);
      }
    };
    put(sfstep, c.feature == 4 ? 0.0 : fstep);
    put(spp, c.pp);
    put(samin, c.amin);
    // For contrast the roll parameter carries the switch between linear and logarithmic
    // difference, taken from c.linear and not from the table's roll column.
    put(sroll, c.feature == 4 ? (c.linear ? 1.0 : 0.0) : c.roll);
    std::vector<void*> args = {dy.arg(), dout.arg(), dtw.arg(), dwin.arg()};
    // The band tables must come right after the four pointers, in the order that the contract test
    // fixes; the scalars follow in the loop below.
    if (c.feature == 4) {
      args.push_back(dbt.arg());
      args.push_back(dbq.arg());
    }
    for (void* a : std::initializer_list<void*>{&nframes, &sig_len, sfstep.data(), spp.data(),
                                                samin.data(), sroll.data()})
      args.push_back(a);
    const auto raw = run_stft(k, frames, rows, args, bytes, dout);
    // A contrast run that wrote a band too many, or a store indexed by bin, would reach the
    // sentinel elements behind the last frame.
    EXPECT_TRUE(test::sentinel_kept(raw, count * test::real_bytes(c.prec), bytes));
    const auto out = test::unpack_real(raw, count, c.prec);
    // Float sums over many bins: a looser relative bound than one bin's rounding.
    const double tol = c.prec == Precision::kDouble ? 1e-9 : 1e-4;
    // The bound is relative to the largest expected value over all frames, so near-zero contrasts
    // are not judged against their own size.
    EXPECT_LE(test::max_abs_diff(out, want, count), tol * test::max_abs(want, count));
  }
}

}  // namespace
}  // namespace wispen::codegen
