// The fused constant-Q frame kernel: the worked lines of a double plan (macros, shared layout,
// spectrum and reduction sections), the stores of every output kind, the launch contract and
// key, the refused plans; every core and twiddle mode and every output kind with half and full
// output compiled by the real NVRTC for compute_75 and sm_86; and runs on the CPU executor
// against a host reference: unwindowed frames of the padded row, a direct DFT of each, and the
// dot product of every kernel row over its span.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "codegen/cuda_backend.h"
#include "codegen/kernels/cqt/cqt_kernels.h"
#include "codegen/kernels/kernel_case_tables.h"
#include "codegen/kernels/kernel_harness.h"
#include "codegen/kernels/precision_shorthands.h"
#include "codegen/kernels/text_search.h"

namespace wispen::codegen {
namespace {

using test::cqtf_plan;
using test::DeviceBytes;
using test::has;
using test::kD;
using test::kF;
using test::kH;
constexpr std::uint32_t kCqtfSeed = 3516;

TEST(CqtfKernel, WorkedLinesContractAndKey) {
  const Backend& d = cuda_backend();
  // n_fft 1024, two frames per block, staged twiddles: TWN 768, PB 545, NB 513.
  const FramePlan plan = cqtf_plan(kD, 1024, 256, 2, 8, 64, FrameCore::kCooleyTukey, false, kD, 9);
  const GeneratedKernel k = gen_cqtf_kernel(plan, OutputKind::kDb, d);
  const std::string& s = k.source;
  EXPECT_EQ(k.key, "raw_cqtf_1024_256_2_3_2_2_8_64_0");
  EXPECT_EQ(k.key, cqtf_kernel_key(plan, OutputKind::kDb));
  EXPECT_TRUE(has(s,
                  "#define NB 513\n#define F 2\n#define TPF 64\n#define TWN 768\n"
                  "#define SHP(i) ((i) + ((i)>>4))\n"
                  "extern \"C\" __global__ void __launch_bounds__(128) wispen_cqtf("))
      << s;
  EXPECT_TRUE(has(s,
                  "const double* __restrict__ y, double* __restrict__ out, "
                  "const cplx* __restrict__ tw, const double* __restrict__ br, "
                  "const double* __restrict__ bi, const int* __restrict__ blo, "
                  "const int* __restrict__ bhi, int NFRAMES, int SIG_LEN, int rows, int n_bins, "
                  "int row_lo, I64 nf, double eps) {\n"
                  "  extern __shared__ char smem[];\n"
                  "  cplx* sh_all = (cplx*)smem;\n"
                  "  cplx* spec_all = sh_all + TWN + (long)F * 545;\n"
                  "  int f_local = threadIdx.x / TPF;\n"))
      << s;
  EXPECT_TRUE(has(s,
                  "  int batch = blockIdx.y;\n"
                  "  TG cplx* sh = sh_all + TWN + (long)f_local * 545;\n"
                  "  TG cplx* specb = spec_all + (long)f_local * NB;\n"
                  "  const DEV double* yb = y + (I64)batch * SIG_LEN;\n"
                  "  cplx* twsh = sh_all;\n"))
      << s;
  // The frame loads multiply by the constant 1 (no window) and read the padded row unshifted.
  EXPECT_TRUE(has(s, "v0 = yb[refl(frame*256 + s0)] * (double)1;")) << s;
  EXPECT_TRUE(has(s, "#define PAD 0\n")) << s;
  // The spectrum section, the barrier every thread reaches, and the reduction section.
  EXPECT_TRUE(has(s, "  const cplx* twr = twsh + (512/2);\n")) << s;
  EXPECT_TRUE(has(s,
                  "  specb[k] = cmk((double)(xer + wr*xo_r - wi*xo_i), "
                  "(double)(xei + wr*xo_i + wi*xo_r));\n"))
      << s;
  EXPECT_TRUE(has(s,
                  "  if (tid == 0) specb[512] = cmk((double)(sh[0].x - sh[0].y), (double)0);\n"
                  "  }\n"
                  "  __syncthreads();\n"
                  "  if (frame < NFRAMES) {\n"
                  "  for (int k = tid; k < rows; k += TPF) {\n"
                  "  const DEV double* wr = br + (I64)k * NB;\n"
                  "  const DEV double* wi = bi + (I64)k * NB;\n"
                  "  double re = (double)0, im = (double)0;\n"
                  "  const int lo = blo[k], hi = bhi[k];\n"
                  "  for (int i = lo; i <= hi; ++i) {\n"
                  "    re += wr[i] * specb[i].x - wi[i] * specb[i].y;\n"
                  "    im += wr[i] * specb[i].y + wi[i] * specb[i].x;\n"
                  "  }\n"
                  "  I64 idx = ((I64)batch * n_bins + row_lo + k) * nf + frame;\n"
                  "  double p = re * re + im * im;\n"
                  "  out[idx] = (double)(10.0 * log10(p + eps));\n"
                  "  }\n"
                  "  }\n"
                  "}\n"))
      << s;
  EXPECT_EQ(k.launch.entry, "wispen_cqtf");
  EXPECT_EQ(k.launch.block, 128u);
  EXPECT_EQ(k.launch.shared_bytes, 46144u);  // (768 + 2·(545 + 513))·16
  EXPECT_EQ(k.launch.grid_x(3), 5u);         // ceil(9 / 2) blocks of frames
  EXPECT_EQ(k.launch.grid_y(3), 3u);         // one row of blocks per batch item
  EXPECT_EQ(k.launch.params,
            (std::vector<std::string>{"y", "out", "tw", "br", "bi", "blo", "bhi", "NFRAMES",
                                      "SIG_LEN", "rows", "n_bins", "row_lo", "nf", "eps"}));

  // Twiddles from global memory: nothing staged, TWN 0, its own key.
  FramePlan global = plan;
  global.twiddles_global = true;
  const GeneratedKernel g = gen_cqtf_kernel(global, OutputKind::kDb, d);
  EXPECT_TRUE(has(g.source, "#define TWN 0\n")) << g.source;
  EXPECT_TRUE(has(g.source, "  const cplx* twsh = tw;\n")) << g.source;
  EXPECT_EQ(g.key, k.key + "_g");
  EXPECT_EQ(g.launch.shared_bytes, 2u * (545 + 513) * 16);
}

TEST(CqtfKernel, StoresOfEveryKindAndTheFloatCores) {
  const Backend& d = cuda_backend();
  struct Case {
    Precision prec, out;
    OutputKind kind;
    FrameCore core;
    int n_fft, ept, tpf;
    const char* key;
    const char* out_param;
    const char* store;
  };
  const FrameCore ct = FrameCore::kCooleyTukey;
  const Case cases[] = {
      {kD, kD, OutputKind::kComplex, ct, 64, 8, 4, "raw_cqtf_64_16_2_0_2_2_8_4_0",
       "cplx* __restrict__ out", "out[idx] = make_double2((double)(re),(double)(im));"},
      {kD, kH, OutputKind::kMagnitude, ct, 64, 8, 4, "raw_cqtf_64_16_2_1_0_2_8_4_0",
       "__half* __restrict__ out", "out[idx] = __float2half_rn((float)(sqrt(p)));"},
      {kF, kH, OutputKind::kComplex, FrameCore::kWarp, 512, 8, 32, "raw_cqtf_512_16_1_0_0_2_8_32_1",
       "__half2* __restrict__ out", "out[idx] = __floats2half2_rn((float)(re),(float)(im));"},
      {kF, kF, OutputKind::kPower, ct, 256, 8, 16, "raw_cqtf_256_16_1_2_1_2_8_16_0",
       "float* __restrict__ out", "out[idx] = (float)(p);"},
      {kF, kF, OutputKind::kDb, FrameCore::kEpt16, 2048, 16, 64, "raw_cqtf_2048_16_1_3_1_2_16_64_3",
       "float* __restrict__ out", "out[idx] = (float)(10.0f * log10f(p + eps));"},
      {kF, kF, OutputKind::kMagnitude, ct, 256, 8, 16, "raw_cqtf_256_16_1_1_1_2_8_16_0",
       "float* __restrict__ out", "out[idx] = (float)(sqrtf(p));"},
  };
  std::set<std::string> keys;
  for (const Case& c : cases) {
    const FramePlan plan = cqtf_plan(c.prec, c.n_fft, 16, 2, c.ept, c.tpf, c.core, false, c.out, 5);
    const GeneratedKernel k = gen_cqtf_kernel(plan, c.kind, d);
    EXPECT_EQ(k.key, c.key);
    EXPECT_TRUE(has(k.source, c.out_param)) << k.source;
    EXPECT_TRUE(has(k.source, c.store)) << k.source;
    EXPECT_EQ(has(k.source, "cuda_fp16"), c.out == kH) << c.key;
    // Float plans form their twiddles: nothing is staged, TWN is 0.
    EXPECT_EQ(has(k.source, "#define TWN 0\n"), c.prec == kF) << c.key;
    EXPECT_EQ(k.launch.shared_bytes,
              static_cast<std::uint32_t>(((c.prec == kD ? c.n_fft / 2 + c.n_fft / 4 : 0) +
                                          2 * (c.n_fft / 2 + c.n_fft / 32 + 1 + c.n_fft / 2 + 1)) *
                                         (c.prec == kD ? 16 : 8)))
        << c.key;
    keys.insert(k.key);
  }
  EXPECT_EQ(keys.size(), std::size(cases));
  // The register cores write their own frame loads: no bit-reversed store of the generic core.
  const GeneratedKernel warp = gen_cqtf_kernel(
      cqtf_plan(kF, 512, 16, 2, 8, 32, FrameCore::kWarp, false, kF, 5), OutputKind::kPower, d);
  EXPECT_TRUE(has(warp.source, "__shfl_xor_sync")) << warp.source;
  EXPECT_FALSE(has(warp.source, "sh[SHP(brev(")) << warp.source;
  const GeneratedKernel e16 = gen_cqtf_kernel(
      cqtf_plan(kF, 2048, 16, 2, 16, 64, FrameCore::kEpt16, false, kF, 5), OutputKind::kPower, d);
  EXPECT_TRUE(has(e16.source, "EPT16 stage 0")) << e16.source;
}

TEST(CqtfKernel, RefusesPlansOutsideTheFusedLayout) {
  const Backend& d = cuda_backend();
  const FramePlan good = cqtf_plan(kD, 64, 16, 2, 8, 4, FrameCore::kCooleyTukey, false, kD, 5);
  EXPECT_NO_THROW(gen_cqtf_kernel(good, OutputKind::kComplex, d));
  struct Case {
    const char* what;
    void (*change)(FramePlan&);
  };
  const Case cases[] = {
      {"half compute", [](FramePlan& p) { p.prec = p.in_prec = kH; }},
      {"n_fft not a power of two", [](FramePlan& p) { p.n_fft = 48; }},
      {"n_fft 1", [](FramePlan& p) { p.n_fft = 1; }},
      {"hop 0", [](FramePlan& p) { p.hop = 0; }},
      {"mixed core", [](FramePlan& p) { p.core = FrameCore::kMixed; }},
      {"four-step core", [](FramePlan& p) { p.core = FrameCore::kFourStep; }},
      {"reflect pad", [](FramePlan& p) { p.pad = 32; }},
      {"a window", [](FramePlan& p) { p.window_mode = 1; }},
      {"SHP shift 0", [](FramePlan& p) { p.shp_shift = 0; }},
      {"half input", [](FramePlan& p) { p.in_prec = kH; }},
      {"double without staged twiddles", [](FramePlan& p) { p.twiddles_staged = false; }},
      {"float with staged twiddles",
       [](FramePlan& p) { p.prec = p.in_prec = p.out_prec = kF; }},  // staged stays on
      {"no threads", [](FramePlan& p) { p.tpf = 0; }},
      {"over 1024 threads", [](FramePlan& p) { p.fpb = 257; }},
      {"ept16 with the wrong threads",
       [](FramePlan& p) {
         p.core = FrameCore::kEpt16;  // 32 points of radices 8, 4: four threads, not two
         p.tpf = 2;
       }},
  };
  for (const Case& c : cases) {
    FramePlan p = good;
    c.change(p);
    EXPECT_THROW(gen_cqtf_kernel(p, OutputKind::kComplex, d), std::invalid_argument) << c.what;
  }
  EXPECT_THROW(gen_cqtf_kernel(good, static_cast<OutputKind>(4), d), std::invalid_argument);
}

// Every core and twiddle mode, every output kind with half and with full output.
TEST(CqtfKernel, EveryCoreKindAndStorageCompilesWithTheRealNvrtc) {
  if (!test::nvrtc_present()) GTEST_SKIP() << "no NVRTC";
  const Backend& d = cuda_backend();
  const std::vector<GeneratedKernel> ks = test::cqtf_compile_table(d);
  const std::size_t n = test::kSanitizerBuild ? 1 : ks.size();
  for (std::size_t i = 0; i < n; ++i)
    EXPECT_EQ(test::compile_problems(ks[i].source), "") << ks[i].key;
}

// The host reference: the direct DFT of every frame of the padded rows, each kernel row's dot
// product over its span, in the output kind.
std::vector<std::complex<double>> reference_bins(const std::vector<double>& y, int batch,
                                                 int sig_len, const FramePlan& plan,
                                                 const std::vector<double>& br,
                                                 const std::vector<double>& bi,
                                                 const std::vector<int>& lo,
                                                 const std::vector<int>& hi, int frames) {
  const int n = plan.n_fft, nb = n / 2 + 1, rows = static_cast<int>(lo.size());
  std::vector<std::complex<double>> out;
  std::vector<std::complex<double>> spec(static_cast<std::size_t>(nb));
  for (int b = 0; b < batch; ++b) {
    for (int t = 0; t < frames; ++t) {
      const double* x =
          y.data() + static_cast<std::size_t>(b) * sig_len + static_cast<std::size_t>(t) * plan.hop;
      for (int k = 0; k < nb; ++k) {
        std::complex<double> acc = 0.0;
        for (int m = 0; m < n; ++m)
          acc += x[m] *
                 std::polar(1.0, -2.0 * M_PI * static_cast<double>((std::int64_t{k} * m) % n) / n);
        spec[static_cast<std::size_t>(k)] = acc;
      }
      for (int r = 0; r < rows; ++r) {
        std::complex<double> z = 0.0;
        for (int i = lo[r]; i <= hi[r]; ++i)
          z += std::complex<double>(br[r * nb + i], bi[r * nb + i]) * spec[i];
        out.push_back(z);  // (b, t, r): sorted into the output layout by the caller
      }
    }
  }
  return out;
}

struct RunCase {
  const char* what;
  Precision prec, out;
  OutputKind kind;
  FrameCore core;
  int n_fft, hop, fpb, ept, tpf, frames, rows;
  bool global;
};

// clang-format off
const RunCase kRunCases[] = {
    // what, prec, out, kind, core, n_fft, hop, F, EPT, TPF, frames, rows, global twiddles
    // Five frames in blocks of two (the last block's second slot transforms zeros), seven rows
    // over four threads of a frame.
    {"f64 staged complex", kD, kD, OutputKind::kComplex, FrameCore::kCooleyTukey,
     64, 16, 2, 8, 4, 5, 7, false},
    {"f64 global dB", kD, kD, OutputKind::kDb, FrameCore::kCooleyTukey,
     256, 50, 2, 8, 16, 3, 5, true},
    // Fewer rows than threads of a frame; magnitude stored in half.
    {"f32 warp half magnitude", kF, kH, OutputKind::kMagnitude, FrameCore::kWarp,
     256, 64, 2, 8, 32, 3, 5, false},
    {"f32 ept16 power", kF, kF, OutputKind::kPower, FrameCore::kEpt16,
     2048, 512, 2, 16, 64, 3, 4, false},
};
// clang-format on

double tolerance(const RunCase& c) {
  if (c.out == kH) return 5e-3;
  return c.prec == kD ? 1e-11 : 2e-5;
}

TEST(CqtfKernelRun, OctaveBinsAgainstTheHostReference) {
  if (!test::nvrtc_present()) GTEST_SKIP() << "no NVRTC";
  SCOPED_TRACE("seed " + std::to_string(kCqtfSeed));
  for (const RunCase& c : kRunCases) {
    if (test::kSanitizerBuild && std::string(c.what) != "f64 staged complex") continue;
    SCOPED_TRACE(c.what);
    test::select_device(test::kDevice86);
    const int batch = 2, n_bins = c.rows + 4, row_lo = 3;
    const int nb = c.n_fft / 2 + 1;
    const FramePlan plan =
        cqtf_plan(c.prec, c.n_fft, c.hop, c.fpb, c.ept, c.tpf, c.core, c.global, c.out, c.frames);
    // Rows padded by n_fft/2 zeros on each side, as the octave pass lays out a level, and one
    // spare sample past the last frame.
    const int sig_len = plan.sig_len + 1;
    std::vector<double> y(static_cast<std::size_t>(batch) * sig_len, 0.0);
    const std::vector<double> noise = test::random_real(y.size(), kCqtfSeed);
    for (int b = 0; b < batch; ++b)
      for (int i = c.n_fft / 2; i < sig_len - c.n_fft / 2; ++i)
        y[static_cast<std::size_t>(b) * sig_len + i] =
            noise[static_cast<std::size_t>(b) * sig_len + i];
    // Kernel rows: row 1 is zero everywhere, the last one reaches the Nyquist bin, the others
    // cover pieces of the spectrum.
    std::vector<int> lo(static_cast<std::size_t>(c.rows)), hi(lo.size());
    for (int r = 0; r < c.rows; ++r) {
      lo[r] = (r * nb) / (c.rows + 1);
      hi[r] = r == c.rows - 1 ? nb - 1 : lo[r] + nb / 3;
    }
    lo[1] = nb;
    hi[1] = -1;
    std::vector<double> br(static_cast<std::size_t>(c.rows) * nb, 0.0), bi(br.size(), 0.0);
    const std::vector<double> wr = test::random_real(br.size(), kCqtfSeed + 1);
    const std::vector<double> wi = test::random_real(br.size(), kCqtfSeed + 2);
    for (int r = 0; r < c.rows; ++r)
      for (int i = lo[r]; i <= hi[r]; ++i)
        br[r * nb + i] = wr[r * nb + i], bi[r * nb + i] = wi[r * nb + i];
    std::vector<double> yv = y, brv = br, biv = bi;
    DeviceBytes dy(test::pack_real(yv, c.prec)), dbr(test::pack_real(brv, c.prec)),
        dbi(test::pack_real(biv, c.prec)), dlo(lo), dhi(hi);
    // The split twiddle table: n/4 stage twiddles of n/2, then n/2 of n.
    std::vector<std::complex<double>> tw;
    for (int k = 0; k < c.n_fft / 4; ++k)
      tw.push_back(std::polar(1.0, -2.0 * M_PI * k / (c.n_fft / 2)));
    for (int k = 0; k < c.n_fft / 2; ++k) tw.push_back(std::polar(1.0, -2.0 * M_PI * k / c.n_fft));
    DeviceBytes dtw(test::pack_complex(tw, c.prec));
    const bool cplx = c.kind == OutputKind::kComplex;
    const std::size_t elem = test::real_bytes(c.out) * (cplx ? 2 : 1);
    const std::int64_t nf = c.frames;
    const std::size_t total = static_cast<std::size_t>(batch) * n_bins * nf;
    DeviceBytes dout(std::vector<unsigned char>(total * elem, test::kSentinelByte));
    int nframes = c.frames, slen = sig_len, rows = c.rows, nbins = n_bins, rlo = row_lo;
    std::int64_t nfv = nf;
    const double eps_d = 1e-10;
    const float eps_f = 1e-10f;
    void* eps = c.prec == kD ? static_cast<void*>(const_cast<double*>(&eps_d))
                             : static_cast<void*>(const_cast<float*>(&eps_f));
    test::run_kernel(test::kDevice86, gen_cqtf_kernel(plan, c.kind, cuda_backend()), batch,
                     {dy.arg(), dout.arg(), dtw.arg(), dbr.arg(), dbi.arg(), dlo.arg(), dhi.arg(),
                      &nframes, &slen, &rows, &nbins, &rlo, &nfv, eps});
    const std::vector<std::complex<double>> z =
        reference_bins(yv, batch, sig_len, plan, brv, biv, lo, hi, c.frames);
    const std::vector<unsigned char> bytes = dout.read<unsigned char>(total * elem);
    const std::vector<std::complex<double>> gc =
        cplx ? test::unpack_complex(bytes, total, c.out) : std::vector<std::complex<double>>{};
    const std::vector<double> gr =
        cplx ? std::vector<double>{} : test::unpack_real(bytes, total, c.out);
    std::vector<std::complex<double>> got, ref;
    for (int b = 0; b < batch; ++b) {
      for (int bin = 0; bin < n_bins; ++bin) {
        const std::size_t at = (static_cast<std::size_t>(b) * n_bins + bin) * nf;
        if (bin < row_lo || bin >= row_lo + c.rows) {
          EXPECT_TRUE(test::sentinel_kept(bytes, at * elem, (at + nf) * elem)) << bin;
          continue;
        }
        for (std::int64_t t = 0; t < nf; ++t) {
          const std::complex<double> v =
              z[(static_cast<std::size_t>(b) * c.frames + t) * c.rows + (bin - row_lo)];
          const double p = std::norm(v);
          ref.push_back(cplx                               ? v
                        : c.kind == OutputKind::kMagnitude ? std::sqrt(p)
                        : c.kind == OutputKind::kPower     ? p
                                                           : 10.0 * std::log10(p + eps_d));
          got.push_back(cplx ? gc[at + t] : gr[at + t]);
        }
      }
    }
    EXPECT_LE(test::max_abs_diff(got, ref, ref.size()),
              tolerance(c) * test::max_abs(ref, ref.size()));
  }
}

}  // namespace
}  // namespace wispen::codegen
