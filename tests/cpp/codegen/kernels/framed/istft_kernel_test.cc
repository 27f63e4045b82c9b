// The inverse STFT kernels: heads and contracts, and istft_frames + istft_normalize on the
// stand-in driver's CPU executor against the engine's inverse real FFT of every frame,
// windowed, overlap-added and divided by the window-square envelope (numpy's form of the
// inverse STFT), in both accumulation modes, even and odd n_fft, strided spectra whose
// imaginary parts at bin 0 (and N/2) are junk, and samples under the 1e-8 envelope exactly 0.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "codegen/cuda_backend.h"
#include "codegen/kernels/fft_radix_plan.h"
#include "codegen/kernels/framed/istft_frames_kernel.h"
#include "codegen/kernels/framed/istft_normalize_kernel.h"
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
using test::has;

// Checks the generated inverse STFT kernels first as text and launch metadata, then by running
// them against a host reference. istft_plan describes one transform, and frames_kernel and
// gen_istft_normalize_kernel must be given the same plan, because its deterministic flag fixes the
// layout of the yraw buffer between them: one slot of n_fft samples per frame, or one shared
// signal per row built with atomic adds. The frames kernel fills yraw from the spectrum and the
// normalize kernel reads it, so the launches have to keep that order.
FramePlan istft_plan(Precision prec, Precision storage, int n, int hop, bool deterministic,
                     int window_mode) {
  FramePlan p;
  p.prec = prec;
  p.in_prec = p.out_prec = storage;
  p.n_fft = n;
  p.hop = hop;
  p.deterministic = deterministic;
  p.window_mode = window_mode;
  return p;
}

// Even lengths recover one real frame from a complex transform of half the length, while odd
// lengths cannot be halved and put two frames through one full-length complex transform.
GeneratedKernel frames_kernel(const FramePlan& p) {
  return p.n_fft % 2 == 0 ? gen_istft_frames_kernel(p, cuda_backend())
                          : gen_istft_frames_pair_kernel(p, cuda_backend());
}

TEST(IstftKernels, TextsAndContracts) {
  const GeneratedKernel even =
      frames_kernel(istft_plan(Precision::kDouble, Precision::kDouble, 1024, 256, false, 0));
  EXPECT_TRUE(has(even.source,
                  "typedef double2 icplx;\n#define NB 513\n#define TPF 256\n"
                  "#define HOP 256\n#define SHP(i) (i)\n"));
  EXPECT_TRUE(has(even.source, "  cplx wv"));  // double reads twg
  // Without the deterministic flag overlapping frames add into the same samples, so the store has
  // to be atomic; the address may be written with or without parentheses.
  EXPECT_TRUE(has(even.source, "atomicAdd(&yraw[ob + 2*k], re * win[2*k])") ||
              has(even.source, "atomicAdd(&(yraw[ob + 2*k]), re * win[2*k])"))
      << even.source.substr(even.source.size() - 600);
  EXPECT_EQ(even.launch.params, (std::vector<std::string>{"Z", "yraw", "win", "twg", "NF",
                                                          "out_len", "sb", "sk", "st"}));
  EXPECT_EQ(even.launch.block, 256u);
  EXPECT_EQ(even.launch.rows_per_block, 1u);
  EXPECT_EQ(even.launch.shared_bytes, 512u * 16u);
  // Length 30 gives NB = 30/2 + 1 = 16. In deterministic mode frame t starts at sample t * 30 of
  // its row's part of yraw, so no two frames share a sample and a plain store is enough. Window
  // mode 1 computes the window inside the kernel instead of reading win.
  FramePlan det = istft_plan(Precision::kFloat, Precision::kHalf, 30, 7, true, 1);
  det.istft_tpf = 8;
  const GeneratedKernel small = frames_kernel(det);
  EXPECT_TRUE(small.source.starts_with("#include <cuda_fp16.h>\n"));
  EXPECT_TRUE(has(small.source, "typedef __half2 icplx;\n#define NB 16\n#define TPF 8\n"));
  EXPECT_TRUE(has(small.source, "  I64 ob = ((I64)batch*NF + frame) * 30;\n"));
  EXPECT_TRUE(has(small.source, "  yraw[ob + 2*k]   = re * (float)(0.5f - 0.5f*__cosf("));
  EXPECT_TRUE(has(small.source, "__sincosf("));
  EXPECT_EQ(small.launch.block, 8u);
  const GeneratedKernel pair =
      frames_kernel(istft_plan(Precision::kDouble, Precision::kDouble, 15, 4, true, 0));
  EXPECT_TRUE(has(pair.source, "#define NB 8\n#define TPF 32\n"));
  // With an odd frame count the last block has a frame A but no B, so B's stores are guarded by
  // hasB.
  EXPECT_TRUE(has(pair.source, "  if (fA >= NF) return;\n  int hasB = (fB < NF);\n"));
  EXPECT_TRUE(has(pair.source, "  if (hasB) yraw[obB + k] = gb * wk;\n"));
  EXPECT_EQ(pair.launch.rows_per_block, 2u);
  const GeneratedKernel norm = gen_istft_normalize_kernel(
      istft_plan(Precision::kFloat, Precision::kHalf, 512, 128, true, 0), cuda_backend());
  // t0 and t1 bound the frames that cover sample p. For p = 600, t0 = (600 - 511 + 127) / 128 = 1
  // and t1 = 600 / 128 = 4: frame 0 ends at 511 and frame 5 starts at 640. Near the start the
  // quotient for t0 goes negative and is clamped to 0.
  EXPECT_TRUE(has(norm.source,
                  "  int t0 = (int)((p - 511 + 128 - 1) / 128); if (t0 < 0) t0 = 0;\n"
                  "  int t1 = (int)(p / 128); if (t1 > NF-1) t1 = NF-1;\n"));
  EXPECT_TRUE(has(norm.source, "    acc += yraw[((I64)batch*NF + t)*512 + j];\n"));
  EXPECT_TRUE(has(norm.source,
                  "  y[(I64)batch*L + i] = (__half)((env > (float)1e-8) ? acc/env : (float)0);\n"));
  EXPECT_EQ(norm.launch.params,
            (std::vector<std::string>{"yraw", "y", "win", "L", "pad", "NF", "out_len"}));
  EXPECT_EQ(norm.launch.block, 256u);
  EXPECT_EQ(norm.launch.shared_bytes, 0u);
}

// Compiles k and runs it to completion over gx by rows blocks. args holds pointers to the argument
// values in the order of k.launch.params, so the variables behind them must live through the call;
// the size check catches a missing argument but not a swapped one. The ASSERT macros require the
// void return type.
void launch(const GeneratedKernel& k, std::uint32_t gx, int rows, std::vector<void*> args) {
  ASSERT_EQ(args.size(), k.launch.params.size());
  const device_handle_t dev = ensure_device(test::kDevice86);
  const kernel_function_t fn = get_function(
      "framed_test_" + std::to_string(kernel_disk_key(k.source, k.launch.entry)) + "_", dev,
      [&] { return k.source; }, k.launch.entry.c_str());
  ASSERT_EQ(launch_kernel(fn, gx, static_cast<std::uint32_t>(rows), k.launch.block,
                          k.launch.shared_bytes, args.data(), k.launch.entry.c_str(), nullptr),
            0);
  ASSERT_EQ(deviceSynchronize(), 0);
}

// prec is the arithmetic and storage the element type of spectrum and output, so float arithmetic
// over half data is prec kFloat with storage kHalf. The signal length is not listed: it follows
// from frames, hop, n and centred.
struct IstftRunCase {
  const char* what;
  Precision prec, storage;
  int n, hop, frames;
  bool centred, deterministic;
  int window_mode;
};

// clang-format off
const IstftRunCase kIstftRunCases[] = {
    {"f64 16 centred atomic", Precision::kDouble, Precision::kDouble, 16, 4, 9, true, false, 0},
    {"f64 16 raw frames", Precision::kDouble, Precision::kDouble, 16, 4, 9, false, true, 0},
    {"f32 30 raw hann", Precision::kFloat, Precision::kFloat, 30, 7, 6, true, true, 1},
    {"f64 pair 15 odd frames", Precision::kDouble, Precision::kDouble, 15, 4, 7, true, true, 0},
    {"f32 pair 15 atomic", Precision::kFloat, Precision::kFloat, 15, 5, 5, false, false, 0},
    {"f32 half storage 32", Precision::kFloat, Precision::kHalf, 32, 8, 6, true, false, 0},
};
// clang-format on

TEST(IstftKernels, SignalsAgainstTheEngine) {
  if (!test::nvrtc_present()) GTEST_SKIP() << "no NVRTC";
  for (const IstftRunCase& c : kIstftRunCases) {
    if (test::kSanitizerBuild && std::string(c.what) != "f64 16 raw frames") continue;
    SCOPED_TRACE(c.what);
    const FramePlan plan =
        istft_plan(c.prec, c.storage, c.n, c.hop, c.deterministic, c.window_mode);
    const GeneratedKernel fk = frames_kernel(plan);
    const GeneratedKernel nk = gen_istft_normalize_kernel(plan, cuda_backend());
    ASSERT_EQ(test::compile_problems(fk.source), "");
    ASSERT_EQ(test::compile_problems(nk.source), "");
    const int rows = 2, nf = c.frames, n = c.n, nb = n / 2 + 1;
    const int pad = c.centred ? n / 2 : 0;
    // For n = 16, hop 4 and 9 frames this is 8 * 4 + 16 = 48 samples; centring crops 8 from each
    // end and leaves L = 32.
    const std::int64_t out_len = static_cast<std::int64_t>(nf - 1) * c.hop + n;
    const int L = static_cast<int>(out_len - 2 * pad);
    // Spectrum in the (row, bin, frame) layout: bins nf apart, frames adjacent.
    std::vector<std::complex<double>> spec =
        test::random_complex(static_cast<std::size_t>(rows) * nb * nf, 61);
    const std::vector<unsigned char> zin = test::pack_complex(spec, c.storage);
    std::vector<double> w(static_cast<std::size_t>(n));
    for (int p = 0; p < n; ++p) w[p] = 0.5 - 0.5 * std::cos(2 * M_PI * p / n);
    std::vector<double> wv = w;
    const std::vector<unsigned char> win = test::pack_real(wv, c.prec);
    // Reference: irfft of each frame (imaginary parts of bins 0 and N/2 ignored), windowed,
    // overlap-added, divided by the envelope where it exceeds 1e-8, cropped.
    std::vector<std::complex<double>> frames_in(static_cast<std::size_t>(rows) * nf * nb);
    for (int b = 0; b < rows; ++b)
      for (int t = 0; t < nf; ++t)
        for (int k = 0; k < nb; ++k)
          frames_in[(static_cast<std::size_t>(b) * nf + t) * nb + k] =
              spec[(static_cast<std::size_t>(b) * nb + k) * nf + t];
    std::vector<double> time(static_cast<std::size_t>(rows) * nf * n);
    irfft_batch_f64(frames_in.data(), time.data(), static_cast<std::int64_t>(rows) * nf, n);
    std::vector<double> want(static_cast<std::size_t>(rows) * L, 0.0);
    for (int b = 0; b < rows; ++b) {
      std::vector<double> acc(static_cast<std::size_t>(out_len), 0.0), env(acc.size(), 0.0);
      for (int t = 0; t < nf; ++t)
        for (int j = 0; j < n; ++j) {
          acc[t * c.hop + j] += time[(static_cast<std::size_t>(b) * nf + t) * n + j] * w[j];
          env[t * c.hop + j] += w[j] * w[j];
        }
      for (int i = 0; i < L; ++i)
        want[static_cast<std::size_t>(b) * L + i] =
            env[pad + i] > 1e-8 ? acc[pad + i] / env[pad + i] : 0.0;
    }
    // Double kernels read a twiddle table, of length 2n for odd n; float kernels compute theirs,
    // so one dummy element just keeps the buffer non-empty.
    std::vector<std::complex<double>> tw = c.prec == Precision::kDouble
                                               ? fft_twiddles_host(n % 2 == 0 ? n : 2 * n, 0)
                                               : std::vector<std::complex<double>>{0.0};
    const std::vector<unsigned char> twb = test::pack_complex(tw, c.prec);
    // yraw must match the mode: for 2 rows, 9 frames, n = 16 and hop 4 that is 288 elements with a
    // slot per frame, or 96 as a shared signal.
    const std::size_t raw_elems = c.deterministic ? static_cast<std::size_t>(rows) * nf * n
                                                  : static_cast<std::size_t>(rows * out_len);
    test::select_device(test::kDevice86);
    // yraw starts at zero because the atomic mode adds to what is already there.
    DeviceBytes dz(zin), dwin(win), dtw(twb),
        draw(std::vector<unsigned char>(raw_elems * test::real_bytes(c.prec), 0));
    const std::size_t ybytes =
        (static_cast<std::size_t>(rows) * L + 4) * test::real_bytes(c.storage);
    DeviceBytes dy(std::vector<unsigned char>(ybytes, test::kSentinelByte));
    int nfi = nf, Li = L, padi = pad;
    // The spectrum element (b, k, t) sits at b*sb + k*sk + t*st; 9 bins by 9 frames give sb = 81
    // and sk = 9.
    std::int64_t ol = out_len, sb = static_cast<std::int64_t>(nb) * nf, sk = nf, st = 1;
    launch(fk, fk.launch.grid_x(nf), rows,
           {dz.arg(), draw.arg(), dwin.arg(), dtw.arg(), &nfi, &ol, &sb, &sk, &st});
    launch(nk, nk.launch.grid_x(L), rows,
           {draw.arg(), dy.arg(), dwin.arg(), &Li, &padi, &nfi, &ol});
    const auto raw = dy.read<unsigned char>(ybytes);
    const std::size_t count = static_cast<std::size_t>(rows) * L;
    EXPECT_TRUE(test::sentinel_kept(raw, count * test::real_bytes(c.storage), ybytes));
    const auto out = test::unpack_real(raw, count, c.storage);
    const double tol = c.storage == Precision::kHalf  ? 5e-3
                       : c.prec == Precision::kDouble ? 1e-11
                                                      : 2e-5;
    EXPECT_LE(test::max_abs_diff(out, want, count), tol * test::max_abs(want, count));
    // Uncentred, sample 0 is covered by frame 0 alone, where the window is 0, so its envelope is 0
    // and the output has to be exactly 0.
    if (!c.centred) {
      for (int b = 0; b < rows; ++b) EXPECT_EQ(out[static_cast<std::size_t>(b) * L], 0.0);
    }
  }
}

}  // namespace
}  // namespace wispen::codegen
