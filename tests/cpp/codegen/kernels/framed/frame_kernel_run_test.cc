// Test kernels assembled from the frame pieces (shipped in no module): one frame spectrum per
// frame of the reflect-padded, windowed signal through the power-of-two path (bit-reversed load,
// radix-2 passes, real split) and through the mixed path (natural load, radix stages, real
// split). They compile with an empty log for compute_75 and sm_86 and run on the stand-in
// driver's CPU executor against the CPU engine's real FFT of the same frames.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "codegen/cuda_backend.h"
#include "codegen/kernel_def.h"
#include "codegen/kernels/ct_passes.h"
#include "codegen/kernels/framed/frame_cores.h"
#include "codegen/kernels/framed/frame_scaffold.h"
#include "codegen/kernels/kernel_harness.h"
#include "codegen/prelude.h"
#include "cuda/compile.h"
#include "cuda/context.h"
#include "cuda/gpu_wrappers.h"
#include "engine/rfft/batch.h"

namespace wispen::codegen {
namespace {

using test::DeviceBytes;

struct FrameKernel {
  std::string source;
  unsigned block = 0;
  unsigned frames_per_block = 1;
  std::uint32_t shared_bytes = 0;
};

int celem(Precision p) {
  return p == Precision::kDouble ? 16 : p == Precision::kFloat ? 8 : 4;
}

std::string head_of(const FramePlan& plan, unsigned threads) {
  const Backend& d = cuda_backend();
  KernelDef def("frame_spectrum", d);
  def.max_threads = threads;
  def.add_input(d.scalar_type(plan.in_prec), "y");
  def.add_output("cplx", "out");
  def.add_input("cplx", "tw");
  def.add_input(d.scalar_type(plan.prec), "win");
  def.add_scalar("int", "NFRAMES");
  def.add_scalar("int", "SIG_LEN");
  def.set_shared("cplx", "sh_all");
  return def.head();
}

// Stores bins 0 .. n_fft/2 of frame `frame` of row `batch`.
void emit_spectrum_store(KernelBody& body, const FramePlan& plan, const std::string& buf) {
  const int h = plan.n_fft / 2;
  body.line("I64 ob = ((I64)batch * NFRAMES + frame) * $;", h + 1);
  body.if_block("frame < NFRAMES", [&] {
    emit_rfft_post_twiddle_loop(
        body, plan, buf,
        [&](const std::string& k, const std::string& re, const std::string& im) {
          body.line("out[ob + $] = cmk($, $);", k, re, im);
        },
        [&](const std::string& re) { body.line("if (tid == 0) out[ob + $] = cmk($, 0);", h, re); });
  });
}

// Power-of-two path, F frames of TPF threads per block.
FrameKernel pow2_kernel(const FramePlan& plan) {
  const int h = plan.n_fft / 2;
  const int stride = h + (plan.shp_shift != 0 ? h >> plan.shp_shift : 0) + 1;
  const int twn = plan.twiddles_staged && !plan.twiddles_global ? h + h / 2 : 0;
  FrameKernel k;
  k.frames_per_block = static_cast<unsigned>(plan.fpb);
  k.block = static_cast<unsigned>(plan.tpf * plan.fpb);
  k.shared_bytes = static_cast<std::uint32_t>(celem(plan.prec) * (twn + plan.fpb * stride));
  KernelBody body(plan.prec, cuda_backend());
  emit_frame_in_block_indices(body);
  body.line("TG cplx* sh = sh_all + TWN + (long)f_local * $;", stride);
  body.line("const DEV $* yb = y + (I64)batch * SIG_LEN;",
            cuda_backend().scalar_type(plan.in_prec));
  emit_twiddle_staging(body, plan);
  if (plan.core == FrameCore::kWarp) {
    emit_fused_load_radix2(body, plan);
  } else if (plan.core == FrameCore::kEpt16) {
    emit_fused_load_ept16(body, plan);
  } else {
    emit_pow2_frame_load(body, plan);
    emit_ct_passes(body, plan);
  }
  emit_spectrum_store(body, plan, "sh");
  k.source = emit_stft_preamble(plan, cuda_backend()) + shp_macro_spaced(plan.shp_shift) +
             "#define TPF " + std::to_string(plan.tpf) + "\n#define F " + std::to_string(plan.fpb) +
             "\n#define TWN " + std::to_string(twn) + "\n" + head_of(plan, k.block) + body.str() +
             "}\n";
  return k;
}

// Mixed path, one frame per block, the half-length FFT by the radix stages.
FrameKernel mixed_kernel(const FramePlan& plan, const RadixList& radices) {
  const int h = plan.n_fft / 2;
  FrameKernel k;
  k.block = static_cast<unsigned>(plan.tpf);
  k.shared_bytes = static_cast<std::uint32_t>(celem(plan.prec) * (h + h / 16 + 1));
  KernelBody body(plan.prec, cuda_backend());
  const std::string buf = emit_frame_block_prologue(body, plan, h, radices);
  emit_spectrum_store(body, plan, buf);
  k.source = emit_stft_preamble(plan, cuda_backend()) + shp_macro(true) + "#define TPF " +
             std::to_string(plan.tpf) + "\n" + head_of(plan, k.block) + body.str() + "}\n";
  return k;
}

// The periodic window of a mode as the host builds it.
std::vector<double> window_of(int mode, int n) {
  std::vector<double> w(static_cast<std::size_t>(n));
  for (int p = 0; p < n; ++p) {
    const double a = 2.0 * M_PI * p / n;
    double v = 1.0;
    if (mode == 0 || mode == 1) v = 0.5 - 0.5 * std::cos(a);
    if (mode == 2) v = 0.54 - 0.46 * std::cos(a);
    if (mode == 3) v = 0.42 - 0.5 * std::cos(a) + 0.08 * std::cos(2.0 * a);
    w[static_cast<std::size_t>(p)] = v;
  }
  return w;
}

// The reference: every reflect-padded frame times the window, by the engine's real FFT.
std::vector<std::complex<double>> reference(const std::vector<double>& x, int rows, int sig_len,
                                            const FramePlan& plan, int frames,
                                            const std::vector<double>& w) {
  const int n = plan.n_fft;
  std::vector<double> framed(static_cast<std::size_t>(rows) * frames * n);
  for (int b = 0; b < rows; ++b) {
    for (int f = 0; f < frames; ++f) {
      for (int p = 0; p < n; ++p) {
        int pos = f * plan.hop + p;
        int s = pos < plan.pad              ? plan.pad - pos
                : pos >= plan.pad + sig_len ? 2 * sig_len - 2 + plan.pad - pos
                                            : pos - plan.pad;
        framed[(static_cast<std::size_t>(b) * frames + f) * n + p] =
            x[static_cast<std::size_t>(b) * sig_len + s] * w[static_cast<std::size_t>(p)];
      }
    }
  }
  std::vector<std::complex<double>> out(static_cast<std::size_t>(rows) * frames * (n / 2 + 1));
  rfft_batch_f64(framed.data(), out.data(), static_cast<std::int64_t>(rows) * frames, n);
  return out;
}

// The split twiddle table of a power-of-two frame: n/4 stage twiddles of n/2, then n/2 of n.
std::vector<std::complex<double>> split_table(int n) {
  std::vector<std::complex<double>> t;
  for (int k = 0; k < n / 4; ++k) t.push_back(std::polar(1.0, -2.0 * M_PI * k / (n / 2)));
  for (int k = 0; k < n / 2; ++k) t.push_back(std::polar(1.0, -2.0 * M_PI * k / n));
  if (t.empty()) t.push_back(0.0);
  return t;
}

std::vector<std::complex<double>> full_table(int n) {
  std::vector<std::complex<double>> t;
  for (int k = 0; k < n; ++k) t.push_back(std::polar(1.0, -2.0 * M_PI * k / n));
  return t;
}

struct FrameRunCase {
  const char* what;
  Precision prec, in;
  int n_fft, hop, pad, sig_len, tpf, fpb, window_mode;
  bool staged, global;
  FrameCore core;
  RadixList mixed;  // the radices of the mixed core
};

// clang-format off
const FrameRunCase kFrameRunCases[] = {
    // what, prec, input, n_fft, hop, pad, sig_len, tpf, fpb, window mode, staged, global, core
    // Centred float with even hop and pad: interior frames take the vector loads; the row
    // length is even, the last frame mirrors around the last sample.
    {"f32 vector hann", Precision::kFloat, Precision::kFloat, 64, 16, 32, 200, 8, 2, 1,
     false, false, FrameCore::kCooleyTukey, {}},
    // Odd row length: every frame takes the reflect loads.
    {"f32 odd row table", Precision::kFloat, Precision::kFloat, 32, 8, 16, 101, 4, 3, 0,
     false, false, FrameCore::kCooleyTukey, {}},
    {"f32 half input blackman", Precision::kFloat, Precision::kHalf, 128, 32, 64, 300, 16, 1, 3,
     false, false, FrameCore::kCooleyTukey, {}},
    {"f64 staged", Precision::kDouble, Precision::kDouble, 256, 64, 128, 700, 32, 1, 0,
     true, false, FrameCore::kCooleyTukey, {}},
    {"f64 global twiddles", Precision::kDouble, Precision::kDouble, 64, 20, 0, 300, 8, 2, 0,
     true, true, FrameCore::kCooleyTukey, {}},
    // n_fft = 2: one pair per frame, brev returns 0.
    {"f64 n_fft 2", Precision::kDouble, Precision::kDouble, 2, 1, 1, 9, 1, 4, 0,
     false, false, FrameCore::kCooleyTukey, {}},
    {"f32 mixed 30 hamming", Precision::kFloat, Precision::kFloat, 30, 7, 15, 120, 8, 1, 2,
     false, false, FrameCore::kMixed, {3, 5}},
    {"f64 mixed 24", Precision::kDouble, Precision::kDouble, 24, 6, 0, 90, 4, 1, 0,
     false, false, FrameCore::kMixed, {3, 4}},
    // The register cores: the warp core with one and with eight elements per lane, then the
    // EPT16 core in float (16, 8, 8) and in double (16, 16).
    {"f32 warp 64", Precision::kFloat, Precision::kFloat, 64, 16, 32, 250, 32, 2, 1,
     false, false, FrameCore::kWarp, {}},
    {"f32 warp 512 vector", Precision::kFloat, Precision::kFloat, 512, 128, 256, 1200, 32, 1, 2,
     false, false, FrameCore::kWarp, {}},
    {"f32 warp 256 half input", Precision::kFloat, Precision::kHalf, 256, 64, 0, 700, 32, 1, 0,
     false, false, FrameCore::kWarp, {}},
    {"f32 ept16 2048", Precision::kFloat, Precision::kFloat, 2048, 512, 1024, 3000, 64, 1, 1,
     false, false, FrameCore::kEpt16, {}},
    {"f64 ept16 512", Precision::kDouble, Precision::kDouble, 512, 127, 256, 900, 16, 1, 0,
     false, false, FrameCore::kEpt16, {}},
};
// clang-format on

double tolerance(const FrameRunCase& c) {
  if (c.in == Precision::kHalf) return 5e-3;
  return c.prec == Precision::kDouble ? 1e-11 : 2e-5;
}

TEST(FrameKernels, SpectraAgainstTheEngine) {
  if (!test::nvrtc_present()) GTEST_SKIP() << "no NVRTC";
  for (const FrameRunCase& c : kFrameRunCases) {
    if (test::kSanitizerBuild && std::string(c.what) != "f64 n_fft 2") continue;
    SCOPED_TRACE(c.what);
    FramePlan plan;
    plan.prec = plan.out_prec = c.prec;
    plan.in_prec = c.in;
    plan.n_fft = c.n_fft;
    plan.hop = c.hop;
    plan.pad = c.pad;
    plan.tpf = c.tpf;
    plan.fpb = c.fpb;
    plan.window_mode = c.window_mode;
    plan.twiddles_staged = c.staged;
    plan.twiddles_global = c.global;
    plan.core = c.core;
    const FrameKernel k =
        c.core == FrameCore::kMixed ? mixed_kernel(plan, c.mixed) : pow2_kernel(plan);
    ASSERT_EQ(test::compile_problems(k.source), "");
    const int rows = 2;
    const int frames = (c.sig_len + 2 * c.pad - c.n_fft) / c.hop + 1;
    std::vector<double> x = test::random_real(static_cast<std::size_t>(rows) * c.sig_len, 31);
    const std::vector<unsigned char> xin = test::pack_real(x, c.in);
    const std::vector<double> w = window_of(c.window_mode, c.n_fft);
    std::vector<double> wv = w;
    const std::vector<unsigned char> win = test::pack_real(wv, c.prec);
    std::vector<std::complex<double>> tw =
        c.core == FrameCore::kMixed ? full_table(c.n_fft) : split_table(c.n_fft);
    const std::vector<unsigned char> twb = test::pack_complex(tw, c.prec);
    const std::vector<std::complex<double>> ref = reference(x, rows, c.sig_len, plan, frames, w);
    const std::size_t bins = ref.size();
    const std::size_t bytes = (bins + 8) * static_cast<std::size_t>(celem(c.prec));
    test::select_device(test::kDevice86);
    DeviceBytes dy(xin), dout(std::vector<unsigned char>(bytes, test::kSentinelByte)), dtw(twb),
        dwin(win);
    int nframes = frames, sig_len = c.sig_len;
    std::vector<void*> args = {dy.arg(), dout.arg(), dtw.arg(), dwin.arg(), &nframes, &sig_len};
    const device_handle_t dev = ensure_device(test::kDevice86);
    const kernel_function_t fn = get_function(
        "framed_test_" + std::to_string(kernel_disk_key(k.source, "frame_spectrum")) + "_", dev,
        [&] { return k.source; }, "frame_spectrum");
    const std::uint32_t gx =
        (static_cast<std::uint32_t>(frames) + k.frames_per_block - 1) / k.frames_per_block;
    ASSERT_EQ(launch_kernel(fn, gx, rows, k.block, k.shared_bytes, args.data(), "frame_spectrum",
                            nullptr),
              0);
    ASSERT_EQ(deviceSynchronize(), 0);
    const auto raw = dout.read<unsigned char>(bytes);
    const auto out = test::unpack_complex(raw, bins, c.prec);
    EXPECT_LE(test::max_abs_diff(out, ref, bins), tolerance(c) * test::max_abs(ref, bins));
    EXPECT_TRUE(test::sentinel_kept(raw, bins * static_cast<std::size_t>(celem(c.prec)), bytes));
  }
}

}  // namespace
}  // namespace wispen::codegen
