// The fused mel kernel: the lines of its worked examples per precision, power and output kind,
// its macros, heads and launch contracts per variant, a compile grid with the real NVRTC over
// lengths, cores, precisions, storage, powers, output kinds and the cepstra epilogue, and runs on
// the stand-in driver's CPU executor against the CPU engine's mel spectrogram and cepstra of the
// same signals (every variant, centred or not, an empty band, a last block with fewer frames).
#include "codegen/kernels/framed/mel_kernel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "codegen/cuda_backend.h"
#include "codegen/kernels/fft_radices.h"
#include "codegen/kernels/fft_radix_plan.h"
#include "codegen/kernels/framed/frame_scaffold.h"
#include "codegen/kernels/framed/hann_window.h"
#include "codegen/kernels/framed/mel_mixed_kernel.h"
#include "codegen/kernels/framed/mel_stores.h"
#include "codegen/kernels/kernel_case_tables.h"
#include "codegen/kernels/kernel_harness.h"
#include "codegen/kernels/text_search.h"
#include "cuda/compile.h"
#include "cuda/context.h"
#include "cuda/gpu_wrappers.h"
#include "cuda_like/ops/twiddle_tables.h"
#include "engine/framed/cepstra.h"
#include "engine/framed/mel.h"

namespace wispen::codegen {
namespace {

using test::DeviceBytes;
using test::first_rader_prime;
using test::hann;
using test::has;
using test::mel_plan;

// Checks the generated mel kernels in layers: lines and macros of their source, launch metadata,
// compilation over a grid, and results against the CPU engine. pow2 picks the generator: lengths
// with a single set bit go to gen_mel_kernel and others to gen_mel_mixed_kernel, so 64 & 63 = 0
// takes the first and 12 & 11 = 8 the second. A plan from mel_plan may still have its storage,
// window or padding fields changed before it reaches a generator. In the run test the same signal,
// window and filter bank go to both sides, as device buffers for the kernel and host vectors for
// the engine.
bool pow2(int n) {
  return (n & (n - 1)) == 0;
}

std::string mel_text(const FramePlan& p) {
  return (pow2(p.n_fft) ? gen_mel_kernel(p, cuda_backend())
                        : gen_mel_mixed_kernel(p, cuda_backend()))
      .source;
}

// Each listed line has to appear in the source as written, so a change of spacing or cast in the
// generators shows up here even when the arithmetic stays the same.
TEST(MelKernel, LinesOfTheWorkedExamples) {
  struct Case {
    const char* what;
    // Arithmetic, input and output types. With half storage under float arithmetic the weights are
    // cast up as they are read and the result goes through __float2half_rn.
    Precision prec, storage, out;
    // power 1 takes the square root of xr*xr + xi*xi per bin and power 2 keeps the square. kind
    // works on the band sum: 1 takes its square root, 3 turns it into dB, and 0 and 2 store it
    // unchanged.
    int n_fft, power, kind;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"f64 magnitude bins, magnitude bands",
       Precision::kDouble,
       Precision::kDouble,
       Precision::kDouble,
       256,
       1,
       1,
       {"{ double xr = (double)(xer + wr*xo_r - wi*xo_i), xi = (double)(xei + wr*xo_i + "
        "wi*xo_r); powb[k] = sqrt(xr*xr + xi*xi); }",
        "if (tid == 0) { double nv = (double)(sh[0].x - sh[0].y); powb[128] = (nv < (double)0) ? "
        "-nv : nv; }",
        "int off = fb_off[m], len = fb_off[m+1] - off, lo = fb_lo[m];", "double acc = (double)0;",
        "for (int i = 0; i < len; ++i) acc += fb_w[off+i] * powb[lo+i];",
        "mel[mb + m] = (double)(sqrt((double)acc));"}},
      {"f64 power dB",
       Precision::kDouble,
       Precision::kDouble,
       Precision::kDouble,
       64,
       2,
       3,
       {"powb[k] = xr*xr + xi*xi; }",
        "if (tid == 0) { double nv = (double)(sh[0].x - sh[0].y); powb[32] = nv*nv; }",
        "mel[mb + m] = (double)(((double)10*log10((double)acc + (double)EPS)));"}},
      {"f32 half storage magnitude dB",
       Precision::kFloat,
       Precision::kHalf,
       Precision::kHalf,
       512,
       1,
       3,
       {"powb[k] = sqrtf((float)(xr*xr + xi*xi)); }",
        "for (int i = 0; i < len; ++i) acc += (float)fb_w[off+i] * powb[lo+i];",
        "mel[mb + m] = __float2half_rn((float)(((float)10*log10f((float)acc + (float)EPS))));"}},
      {"f32 power plain",
       Precision::kFloat,
       Precision::kFloat,
       Precision::kFloat,
       1024,
       2,
       2,
       {"for (int i = 0; i < len; ++i) acc += fb_w[off+i] * powb[lo+i];",
        "mel[mb + m] = (float)(acc);"}},
      {"f32 magnitude bands",
       Precision::kFloat,
       Precision::kFloat,
       Precision::kFloat,
       128,
       2,
       1,
       {"mel[mb + m] = (float)(sqrtf((float)acc));"}},
      {"f32 mixed",
       Precision::kFloat,
       Precision::kFloat,
       Precision::kFloat,
       12,
       2,
       0,
       {"I64 mb = ((I64)batch*NFRAMES + frame) * NMELS;",
        "if (tid == 0) { float nv = (float)(bufA[0].x - bufA[0].y); powb[6] = nv*nv; }"}},
      {"f64 frame pair",
       Precision::kDouble,
       Precision::kDouble,
       Precision::kDouble,
       15,
       1,
       0,
       {"{ double xr = axr, xi = axi; powA[k] = sqrt(xr*xr + xi*xi); }",
        "{ double xr = bxr, xi = bxi; powB[k] = sqrt(xr*xr + xi*xi); }",
        "I64 mbA = ((I64)batch*NFRAMES + fA) * NMELS;",
        "for (int i = 0; i < len; ++i) acc += fb_w[off+i] * powB[lo+i];",
        "mel[mbB + m] = (double)(acc);"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FramePlan p =
        mel_plan(c.prec, c.n_fft, c.n_fft / 4, c.n_fft / 2, 8 * c.n_fft, 40, c.power, c.kind);
    // Storage is set after planning, so mel_plan has made its choices from prec without seeing
    // these types.
    p.in_prec = c.storage;
    p.out_prec = c.out;
    const std::string text = mel_text(p);
    for (const std::string& l : c.lines) EXPECT_TRUE(has(text, l)) << l << "\n" << text;
    // Bands are dealt out in strides of TPF: with 40 bands and 32 threads per frame, threads 0 to
    // 7 compute two bands and the others one.
    EXPECT_TRUE(has(text, "  for (int m = tid; m < NMELS; m += TPF) {\n"));
    // Odd lengths have no Nyquist bin.
    EXPECT_EQ(has(text, " nv = "), c.n_fft % 2 == 0);
  }
}

TEST(MelKernel, MacrosHeadsAndSharedLayout) {
  FramePlan f = mel_plan(Precision::kFloat, 512, 128, 256, 4096, 40, 2, 2);
  ASSERT_EQ(f.fpb, 8);
  const std::string ft = gen_mel_kernel(f, cuda_backend()).source;
  // A frame's buffer holds 273 elements because SHP skips one slot after every 16: bin 256 lands
  // at 256 + 16 = 272. The power rows start after the TWN twiddles and all F buffers.
  EXPECT_TRUE(has(ft,
                  "#define NB 257\n#define NMELS 40\n#define F 8\n#define TPF 32\n#define EPS "
                  "1e-10\n#define TWN 0\n#define SHP(i) ((i) + ((i)>>4))\nextern \"C\" __global__ "
                  "void __launch_bounds__(256) wispen_mel(const float* __restrict__ y, float* "
                  "__restrict__ mel, const cplx* __restrict__ tw, const float* __restrict__ win, "
                  "const int* __restrict__ fb_lo, const int* __restrict__ fb_off, const float* "
                  "__restrict__ fb_w, int NFRAMES, int SIG_LEN) {\n  extern __shared__ char "
                  "smem[];\n  cplx* sh_all = (cplx*)smem;\n  float* pow_all = (float*)(sh_all + "
                  "TWN + (long)F * 273);\n"))
      << ft.substr(0, 3000);
  EXPECT_TRUE(has(ft,
                  "  TG cplx* sh = sh_all + TWN + (long)f_local * 273;\n  TG float* powb = "
                  "pow_all + (long)f_local * NB;\n  const DEV float* yb = y + (I64)batch * "
                  "SIG_LEN;\n"));
  EXPECT_FALSE(has(ft, "NCEP") || has(ft, "bandb"));
  // Double stages its twiddles; shift 0 is the identity; the cepstra variant adds NCEP, D and
  // the band arrays.
  FramePlan d = mel_plan(Precision::kDouble, 256, 64, 128, 2048, 20, 2, 3, 13);
  d.shp_shift = 0;
  const std::string dt = gen_mel_kernel(d, cuda_backend()).source;
  EXPECT_TRUE(
      has(dt, "#define TWN 192\n#define SHP(i) (i)\n#define NCEP 13\nextern \"C\" __global__"));
  EXPECT_TRUE(has(dt, "int SIG_LEN, const double* __restrict__ D) {\n"));
  // Band values go to shared memory after the F power rows, one row of NMELS per frame, since a
  // cepstrum needs all bands of its frame and each thread computes only some of them.
  EXPECT_TRUE(has(dt, "  TG double* bandb = pow_all + (long)F * NB + (long)f_local * NMELS;\n"));
  // The guard skips frames past NFRAMES, which the last block holds when the frame count is no
  // multiple of F.
  EXPECT_TRUE(has(dt, "  if (frame < NFRAMES) {\n  for (int m = tid; m < NMELS; m += TPF) {\n"));
  EXPECT_TRUE(has(dt, "  bandb[m] = ((double)10*log10((double)acc + (double)EPS));\n  }\n  }\n"));
  // Each thread takes every TPF-th cepstrum and sums over all NMELS bands of the frame; row k of D
  // starts at k * NMELS.
  EXPECT_TRUE(has(dt,
                  "  I64 ob = ((I64)batch*NFRAMES + frame) * NCEP;\n  for (int k = tid; k < NCEP; "
                  "k += TPF) {\n  double acc = (double)0;\n  for (int m = 0; m < NMELS; ++m) acc "
                  "+= D[(I64)k * NMELS + m] * bandb[m];\n  mel[ob + k] = (double)(acc);\n  }\n"));
  EXPECT_FALSE(has(dt, "mel[mb"));
  // Half arithmetic still keeps powers and bands in float, since squares soon pass the half
  // maximum: 256 squared is already 65536 against 65504.
  const std::string ht =
      gen_mel_kernel(mel_plan(Precision::kHalf, 256, 64, 128, 2048, 20, 2, 3, 13), cuda_backend())
          .source;
  EXPECT_TRUE(has(ht, "  float* pow_all = (float*)(sh_all + TWN + (long)F * 137);\n"));
  EXPECT_TRUE(has(ht, "  TG float* bandb = pow_all + (long)F * NB + (long)f_local * NMELS;\n"));
  EXPECT_TRUE(has(ht,
                  "  float acc = (float)0;\n  for (int m = 0; m < NMELS; ++m) acc += "
                  "(float)D[(I64)k * NMELS + m] * bandb[m];\n  mel[ob + k] = "
                  "__float2half_rn((float)(acc));\n"));
  // Mixed: no F, TWN or bit reversal; powb after the FFT work area.
  FramePlan m = mel_plan(Precision::kFloat, 12, 3, 6, 100, 10, 2, 2);
  const std::string mt = gen_mel_mixed_kernel(m, cuda_backend()).source;
  EXPECT_TRUE(has(mt, "#define NB 7\n#define NMELS 10\n#define TPF " + std::to_string(m.tpf) +
                          "\n#define EPS 1e-10\n#define SHP(i) (i)\nextern \"C\" __global__"));
  // block_smem_bytes is in bytes and sh_all counts complex elements, so the offset is divided by 8
  // for float here and by 16 for double below.
  EXPECT_TRUE(has(mt, "  extern __shared__ cplx sh_all[];\n  float* powb = (float*)(sh_all + " +
                          std::to_string(m.block_smem_bytes() / 8) + ");\n"));
  EXPECT_FALSE(has(mt, "#define F ") || has(mt, "TWN") || has(mt, " brev("));
  FramePlan o = mel_plan(Precision::kDouble, 15, 4, 7, 100, 6, 2, 2);
  // Length 15 is odd, so two real frames share one complex transform and the kernel has two power
  // rows, A and B.
  ASSERT_TRUE(o.two_for_one);
  const std::string ot = gen_mel_mixed_kernel(o, cuda_backend()).source;
  EXPECT_TRUE(has(ot, "#define NB 8\n"));
  EXPECT_TRUE(has(ot, "  double* powA = (double*)(sh_all + " +
                          std::to_string(o.block_smem_bytes() / 16) +
                          ");\n  double* powB = powA + NB;\n"));
  // With an odd frame count the last pair has no frame B, and the guard keeps its bands from being
  // written past the output.
  EXPECT_TRUE(has(ot, "  if (fB < NFRAMES) {\n  I64 mbB = ((I64)batch*NFRAMES + fB) * NMELS;\n"));
  // The same plan gives the same text.
  EXPECT_EQ(gen_mel_kernel(f, cuda_backend()).source, ft);
}

TEST(MelKernel, LaunchContracts) {
  // Order matters: the run test passes its arguments by position in this order, with D appended
  // last when there are cepstra.
  const std::vector<std::string> plain = {"y",      "mel",  "tw",      "win",    "fb_lo",
                                          "fb_off", "fb_w", "NFRAMES", "SIG_LEN"};
  std::vector<std::string> cep = plain;
  cep.push_back("D");
  struct Case {
    FramePlan plan;
    unsigned block, frames;
    int shared;  // by the mel shared-memory formula, written out
    std::vector<std::string> params;
  };
  // float 512: F 8 buffers of 257 + 16 complex (8 bytes) and 8 power rows of 257 floats.
  const FramePlan f512 = mel_plan(Precision::kFloat, 512, 128, 256, 4096, 40, 2, 2);
  // double 256 with cepstra: 192 staged twiddles, F buffers of 137, F power rows of 129, F band
  // rows of 20 doubles.
  const FramePlan d256 = mel_plan(Precision::kDouble, 256, 64, 128, 2048, 20, 2, 3, 13);
  // half 256 with cepstra: complex halves (4 bytes), powers and bands in float.
  const FramePlan h256 = mel_plan(Precision::kHalf, 256, 64, 128, 2048, 20, 2, 3, 13);
  const FramePlan m12 = mel_plan(Precision::kFloat, 12, 3, 6, 100, 10, 2, 2);
  const FramePlan o15 = mel_plan(Precision::kDouble, 15, 4, 7, 100, 6, 2, 2);
  // For f512 the sum is 8 * 8 * 273 = 17472 bytes of buffers plus 4 * 8 * 257 = 8224 of powers,
  // 25696 in all. m12 adds one row of 7 floats to the transform's work area, and o15 adds two rows
  // of 8 doubles, one for each frame of the pair.
  const Case cases[] = {
      {f512, 256, 8, 8 * 8 * 273 + 4 * 8 * 257, plain},
      {d256, static_cast<unsigned>(d256.fpb * d256.tpf), static_cast<unsigned>(d256.fpb),
       16 * (192 + d256.fpb * 137) + 8 * d256.fpb * (129 + 20), cep},
      {h256, static_cast<unsigned>(h256.fpb * h256.tpf), static_cast<unsigned>(h256.fpb),
       4 * h256.fpb * 137 + 4 * h256.fpb * (129 + 20), cep},
      {m12, static_cast<unsigned>(m12.tpf), 1, m12.block_smem_bytes() + 4 * 7, plain},
      {o15, static_cast<unsigned>(o15.tpf), 2, o15.block_smem_bytes() + 8 * 2 * 8, plain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plan.n_fft);
    const GeneratedKernel k = pow2(c.plan.n_fft) ? gen_mel_kernel(c.plan, cuda_backend())
                                                 : gen_mel_mixed_kernel(c.plan, cuda_backend());
    EXPECT_EQ(k.launch.entry, "wispen_mel");
    EXPECT_EQ(k.launch.block, c.block);
    EXPECT_EQ(k.launch.rows_per_block, c.frames);
    EXPECT_EQ(k.launch.shared_bytes, static_cast<std::uint32_t>(c.shared));
    EXPECT_EQ(k.launch.params, c.params);
    // The launch bound in the text has to agree with the contract, as CUDA refuses a launch with
    // more threads per block than a kernel was compiled for.
    EXPECT_TRUE(has(k.source, "__launch_bounds__(" + std::to_string(c.block) + ")"));
    // Frames 0 .. 20 in blocks of the contract's frames.
    EXPECT_EQ(k.launch.grid_x(21), (21 + c.frames - 1) / c.frames);
  }
}

TEST(MelKernel, CompilesOverAGrid) {
  if (!test::nvrtc_present()) GTEST_SKIP() << "no NVRTC";
  // The coverage checks run before anything is compiled, so a grid that lost a core, output kind
  // or twiddle source fails by itself instead of quietly testing less.
  std::vector<FramePlan> grid = test::mel_compile_grid();
  // Every class the grid is meant to cover is in it.
  const auto covers = [&](const auto& pred) { return std::any_of(grid.begin(), grid.end(), pred); };
  for (const FrameCore core :
       {FrameCore::kCooleyTukey, FrameCore::kWarp, FrameCore::kEpt16, FrameCore::kMixed})
    EXPECT_TRUE(covers([&](const FramePlan& p) { return p.core == core; }));
  for (int kind = 0; kind < 4; ++kind)
    EXPECT_TRUE(covers([&](const FramePlan& p) { return p.output_kind == kind; }));
  EXPECT_TRUE(covers([](const FramePlan& p) { return p.two_for_one; }));
  EXPECT_TRUE(covers([](const FramePlan& p) { return p.twiddles_staged && !p.twiddles_global; }));
  EXPECT_TRUE(covers([](const FramePlan& p) { return p.twiddles_global; }));
  EXPECT_TRUE(covers([](const FramePlan& p) { return p.n_cep > 0 && p.power == 1; }));
  for (const FrameCore core : {FrameCore::kCooleyTukey, FrameCore::kWarp, FrameCore::kEpt16})
    EXPECT_TRUE(covers([&](const FramePlan& p) { return p.n_cep > 0 && p.core == core; }));
  EXPECT_TRUE(covers([](const FramePlan& p) { return p.n_cep > 0 && p.power == 2; }));
  EXPECT_TRUE(covers([](const FramePlan& p) { return frame_vector_path(p, cuda_backend()); }));
  EXPECT_TRUE(covers([](const FramePlan& p) {
    return p.prec == Precision::kFloat && !frame_vector_path(p, cuda_backend());
  }));
  EXPECT_TRUE(covers([](const FramePlan& p) {
    return p.prec == Precision::kFloat && p.in_prec == Precision::kHalf;
  }));
  // Cut after the coverage checks, so sanitizer builds still check the whole grid but compile only
  // its first two plans.
  if (test::kSanitizerBuild) grid.resize(2);
  std::vector<std::future<std::string>> jobs;
  for (const FramePlan& plan : grid) {
    // Each task owns a copy of its plan and only returns text; the expectations run on the test's
    // own thread when the results are collected.
    jobs.push_back(std::async(std::launch::async, [plan] {
      const std::string problems = test::compile_problems(mel_text(plan));
      return problems.empty() ? problems : "n_fft " + std::to_string(plan.n_fft) + ": " + problems;
    }));
    // At most two compilations run at a time: the loop waits for both before it starts another.
    if (jobs.size() % 2 == 0) {
      for (auto& j : jobs) EXPECT_EQ(j.get(), "");
      jobs.clear();
    }
  }
  for (auto& j : jobs) EXPECT_EQ(j.get(), "");
}

// Triangular bands over the bins with one empty band in the middle (no weights).
std::vector<SparseBand<double>> test_bands(int n_mels, int nb) {
  std::vector<SparseBand<double>> bands(static_cast<std::size_t>(n_mels));
  // Band centres lie step bins apart at step * (m + 1). With 4 bands over 7 bins, step = 6 / 5 =
  // 1.2.
  const double step = static_cast<double>(nb - 1) / (n_mels + 1);
  for (int m = 0; m < n_mels; ++m) {
    // The skipped band keeps an empty weight list, so its sum is 0 and its dB value rests on EPS
    // alone.
    if (m == n_mels / 2) continue;
    // lo is the first bin above the lower neighbour's centre, and hi the first at or above the
    // upper one, capped at the last bin. Band 0 of the example covers bins 1 to 3.
    const int lo = static_cast<int>(std::floor(step * m)) + 1;
    const int hi = std::min(nb - 1, static_cast<int>(std::ceil(step * (m + 2))));
    bands[m].lo = lo;
    // Dividing by step + 1 keeps the weights positive, because hi lies less than one bin beyond
    // the neighbour's centre: in the example they are about 0.91, 0.64 and 0.18.
    for (int k = lo; k <= hi; ++k)
      bands[m].weights.push_back(1.0 - std::abs(k - step * (m + 1)) / (step + 1));
  }
  return bands;
}

// Orthonormal DCT-II rows: n_cep rows of n_mels values.
std::vector<double> dct_rows(int n_cep, int n_mels) {
  std::vector<double> d(static_cast<std::size_t>(n_cep) * n_mels);
  for (int k = 0; k < n_cep; ++k) {
    // Row 0 is constant, so its squares sum to n_mels rather than n_mels / 2 before scaling; the
    // smaller factor brings it to unit length like the others.
    const double s = k == 0 ? std::sqrt(1.0 / n_mels) : std::sqrt(2.0 / n_mels);
    for (int m = 0; m < n_mels; ++m)
      d[static_cast<std::size_t>(k) * n_mels + m] = s * std::cos(M_PI * k * (m + 0.5) / n_mels);
  }
  return d;
}

struct MelRunCase {
  const char* what;
  Precision prec, storage;
  int n_fft, hop, sig_len, n_mels, power, kind, n_cep, window_mode;
  bool center;
  FrameCore core;  // what the planner is expected to choose
};

// clang-format off
const MelRunCase kMelRunCases[] = {
    // what, prec, storage, n_fft, hop, sig_len, n_mels, power, kind, n_cep, window mode, centred, core
    {"f32 warp power dB centred", Precision::kFloat, Precision::kFloat, 512, 128, 2100, 40, 2, 3, 0, 1, true, FrameCore::kWarp},
    {"f32 ept16 magnitude", Precision::kFloat, Precision::kFloat, 2048, 512, 5000, 64, 1, 2, 0, 0, false, FrameCore::kEpt16},
    {"f32 half storage magnitude bands", Precision::kFloat, Precision::kHalf, 64, 16, 300, 12, 2, 1, 0, 1, true, FrameCore::kCooleyTukey},
    {"half compute dB", Precision::kHalf, Precision::kHalf, 1024, 256, 3000, 40, 2, 3, 0, 0, true, FrameCore::kCooleyTukey},
    {"f64 cepstra", Precision::kDouble, Precision::kDouble, 128, 32, 700, 20, 2, 3, 13, 0, true, FrameCore::kCooleyTukey},
    {"f32 mixed 12 dB", Precision::kFloat, Precision::kFloat, 12, 3, 100, 4, 2, 3, 0, 1, false, FrameCore::kMixed},
    {"f64 pair 15 magnitude, odd frames", Precision::kDouble, Precision::kDouble, 15, 4, 114, 5, 1, 2, 0, 0, true, FrameCore::kMixed},
};
// clang-format on

double tolerance(const MelRunCase& c) {
  // Storage is tested first: results written as half carry its rounding error even when the
  // arithmetic was float. The value is relative, scaled by the largest expected magnitude.
  if (c.storage == Precision::kHalf) return 5e-3;
  return c.prec == Precision::kDouble ? 1e-11 : 2e-5;
}

TEST(MelKernel, BandsAgainstTheEngine) {
  if (!test::nvrtc_present()) GTEST_SKIP() << "no NVRTC";
  for (const MelRunCase& c : kMelRunCases) {
    if (test::kSanitizerBuild && std::string(c.what) != "f32 mixed 12 dB") continue;
    SCOPED_TRACE(c.what);
    const int pad = c.center ? c.n_fft / 2 : 0;
    FramePlan plan =
        mel_plan(c.prec, c.n_fft, c.hop, pad, c.sig_len, c.n_mels, c.power, c.kind, c.n_cep);
    plan.in_prec = plan.out_prec = c.storage;
    plan.window_mode = c.window_mode;
    // If the planner picks another core, the test stops instead of passing with the intended core
    // unexercised.
    ASSERT_EQ(plan.core, c.core);
    const GeneratedKernel k = pow2(c.n_fft) ? gen_mel_kernel(plan, cuda_backend())
                                            : gen_mel_mixed_kernel(plan, cuda_backend());
    const int rows = 2, nb = c.n_fft / 2 + 1, frames = plan.n_frames;
    std::vector<double> x = test::random_real(static_cast<std::size_t>(rows) * c.sig_len, 61);
    // Half arithmetic: a loud sine whose bin powers and band sums pass the half range (65504).
    if (c.prec == Precision::kHalf) {
      for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.1 * x[i] + 0.9 * std::sin(0.3 * i);
    }
    const std::vector<unsigned char> xin = test::pack_real(x, c.storage);
    std::vector<double> w = hann(c.n_fft);
    if (c.window_mode == 2) {
      for (int p = 0; p < c.n_fft; ++p) w[p] = 0.54 - 0.46 * std::cos(2 * M_PI * p / c.n_fft);
    }
    const std::vector<unsigned char> win = test::pack_real(w, c.prec);
    // The filter bank as the kernel reads it; the weights rounded to their storage first.
    std::vector<SparseBand<double>> bands = test_bands(c.n_mels, nb);
    // off holds running totals with one entry more than there are bands, so band m has off[m+1] -
    // off[m] weights. Four bands over 7 bins give {0, 3, 6, 6, 9}, where the repeated 6 is the
    // empty band.
    std::vector<int> lo, off = {0};
    std::vector<double> fw;
    for (const SparseBand<double>& b : bands) {
      lo.push_back(b.lo);
      fw.insert(fw.end(), b.weights.begin(), b.weights.end());
      off.push_back(static_cast<int>(fw.size()));
    }
    const std::vector<unsigned char> fwb = test::pack_real(fw, c.storage);
    // The engine gets the same rounded weights, so a difference in the result does not come from
    // the bank's storage.
    for (std::size_t m = 0, j = 0; m < bands.size(); ++m) {
      for (double& v : bands[m].weights) v = fw[j++];
    }
    std::vector<std::complex<double>> tw =
        pow2(c.n_fft)
            ? half_spectrum_twiddles(c.n_fft)
            : fft_twiddles_host(plan.two_for_one ? 2 * c.n_fft : c.n_fft, first_rader_prime(plan));
    if (tw.empty()) tw.push_back(0.0);
    const std::vector<unsigned char> twb = test::pack_complex(tw, c.prec);
    // The engine's bands (power 1: |X|, else |X|^2; dB 10 log10(mel + eps)) or its cepstra.
    const int per_frame = c.n_cep > 0 ? c.n_cep : c.n_mels;
    const std::size_t count = static_cast<std::size_t>(rows) * frames * per_frame;
    std::vector<double> want(count);
    std::vector<double> dct;
    if (c.n_cep > 0) {
      dct = dct_rows(c.n_cep, c.n_mels);
      cepstra_kernel<double>(x.data(), rows, c.sig_len, w.data(), bands, c.n_fft, c.hop, c.center,
                             dct.data(), c.n_cep, -1.0, 1e-10, want.data());
    } else {
      // mel_kernel receives only a dB flag, so the square root of the band sums that kind 1 asks
      // for is taken here afterwards.
      mel_kernel<double>(x.data(), rows, c.sig_len, w.data(), bands, c.n_fft, c.hop, c.center,
                         c.kind == 3, c.power, 1e-10, want.data());
      if (c.kind == 1) {
        for (double& v : want) v = std::sqrt(v);
      }
      // The empty band: 0, or 10 log10(EPS) = -100 in dB.
      EXPECT_EQ(want[c.n_mels / 2], c.kind == 3 ? -100.0 : 0.0);
    }
    const std::vector<unsigned char> dctb = test::pack_real(dct, c.prec);
    // Four elements beyond the results stay filled with the sentinel, so a write just past the end
    // is noticed.
    const std::size_t bytes = (count + 4) * test::real_bytes(c.storage);
    test::select_device(test::kDevice86);
    // dd is built in any case; without cepstra it holds the window bytes as filler and is not
    // passed to the kernel.
    DeviceBytes dy(xin), dout(std::vector<unsigned char>(bytes, test::kSentinelByte)), dtw(twb),
        dwin(win), dlo(lo), doff(off), dfw(fwb), dd(dctb.empty() ? win : dctb);
    int nframes = frames, sig_len = c.sig_len;
    std::vector<void*> args = {dy.arg(),   dout.arg(), dtw.arg(), dwin.arg(), dlo.arg(),
                               doff.arg(), dfw.arg(),  &nframes,  &sig_len};
    if (c.n_cep > 0) args.push_back(dd.arg());
    ASSERT_EQ(args.size(), k.launch.params.size());
    const device_handle_t dev = ensure_device(test::kDevice86);
    const kernel_function_t fn = get_function(
        "framed_test_" + std::to_string(kernel_disk_key(k.source, k.launch.entry)) + "_", dev,
        [&] { return k.source; }, k.launch.entry.c_str());
    ASSERT_EQ(launch_kernel(fn, k.launch.grid_x(frames), rows, k.launch.block,
                            k.launch.shared_bytes, args.data(), k.launch.entry.c_str(), nullptr),
              0);
    // The launch may return before the kernel has finished, so the output is read only after this
    // wait.
    ASSERT_EQ(deviceSynchronize(), 0);
    const auto raw = dout.read<unsigned char>(bytes);
    // Frames past NFRAMES in the last block store nothing.
    EXPECT_TRUE(test::sentinel_kept(raw, count * test::real_bytes(c.storage), bytes));
    const auto out = test::unpack_real(raw, count, c.storage);
    EXPECT_LE(test::max_abs_diff(out, want, count), tolerance(c) * test::max_abs(want, count));
  }
}

}  // namespace
}  // namespace wispen::codegen
