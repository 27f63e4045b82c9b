// The frame pieces of the gradient kernels: their lines for n_fft = 8 in both output layouts,
// and a test kernel that embeds them (frame transform, bins copied out of `Xs`, the windowed
// overlap-add of the transform's real parts) compiled by the real NVRTC and run on the stand-in
// driver's CPU executor against the real FFT of the reflect-padded, windowed frames and the
// overlap-add formed on the host from it, raw frames and atomic sums.
#include "codegen/kernels/framed/gradient_frame_emitters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "codegen/cuda_backend.h"
#include "codegen/kernel_def.h"
#include "codegen/kernels/fft_radices.h"
#include "codegen/kernels/framed/frame_scaffold.h"
#include "codegen/kernels/kernel_harness.h"
#include "codegen/prelude.h"
#include "codegen/text_cat.h"
#include "cuda/compile.h"
#include "cuda/context.h"
#include "cuda/gpu_wrappers.h"
#include "engine/rfft/batch.h"

namespace wispen::codegen {
namespace {

using test::DeviceBytes;
using test::radices_of;

// The deterministic flag picks the output layout: true stores each frame's windowed samples apart,
// false adds them into one signal with atomics. Window mode 0 reads the win table and mode 1
// computes a Hann window. The thread count is not set here; the callers pass it to the emitters.
FramePlan grad_plan(Precision prec, int n_fft, int hop, int pad, bool deterministic,
                    int window_mode) {
  FramePlan p;
  p.prec = p.in_prec = p.out_prec = prec;
  p.n_fft = n_fft;
  p.hop = hop;
  p.pad = pad;
  p.deterministic = deterministic;
  p.window_mode = window_mode;
  return p;
}

TEST(GradientFrameEmitters, LinesForEightPoints) {
  for (const bool det : {true, false}) {
    SCOPED_TRACE(det);
    const FramePlan p = grad_plan(Precision::kFloat, 8, 2, 4, det, 0);
    KernelBody body(p.prec, cuda_backend());
    // The returned name is the buffer that holds the finished transform. It must be handed to the
    // output piece below, so that the right buffer is read.
    const std::string r = emit_frame_fft_block(body, p, radices_of(8, false), 4);
    EXPECT_EQ(r, "bufA");
    emit_frame_output_offset(body, p, r, "v");
    const std::string& t = body.str();
    // Each real sample becomes one complex value with a zero imaginary part, so this is a full
    // 8-point complex transform, without the packing into half the points that the STFT loads use.
    EXPECT_TRUE(
        t.starts_with("  for (int j = tid; j < 8; j += TPF) {\n"
                      "  bufA[SHP(j)] = cmk(yb[refl(frame*HOP + j)] * win[j], (float)0);\n"
                      "  }\n  __syncthreads();\n"))
        << t;
    // The 5 bins 0 to 8/2 are copied to Xs in plain order, without SHP. The barrier after the copy
    // lets any thread of the block read any bin from there on.
    EXPECT_NE(t.find("  for (int k = tid; k < 5; k += TPF) {\n  Xs[k] = bufA[SHP(k)];\n  }\n"
                     "  __syncthreads();\n  I64 ob = "),
              std::string::npos)
        << t;
    // In the raw layout each frame owns 8 slots, so a plain store is enough. In the summed layout
    // frames start HOP apart and overlap: with hop 2, sample 6 receives values from frames 0 to 3,
    // which run in different blocks, so a plain add would lose some of them.
    const std::string tail =
        det ? "  I64 ob = ((I64)batch*NF + frame) * 8;\n  for (int v = tid; v < 8; v += TPF) {\n"
              "  graw[ob + v] = bufA[SHP(v)].x * win[v];\n  }\n"
            : "  I64 ob = (I64)batch*out_len + (I64)frame*HOP;\n  for (int v = tid; v < 8; v += "
              "TPF) {\n  atomicAdd(&(graw[ob + v]), bufA[SHP(v)].x * win[v]);\n  }\n";
    EXPECT_TRUE(t.ends_with(tail)) << t;
  }
  // A computed window enters both the load and the store.
  const FramePlan h = grad_plan(Precision::kDouble, 16, 4, 8, true, 1);
  KernelBody body(h.prec, cuda_backend());
  // The step 0.3927 is 2*pi/16. The hop appears as the macro HOP and not as the number 4, so a
  // kernel that embeds these lines has to define it.
  emit_bufa_reflect_load(body, h, "j");
  EXPECT_EQ(body.str(),
            "  bufA[SHP(j)] = cmk(yb[refl(frame*HOP + j)] * (double)(0.5 - "
            "0.5*cos((double)(0.39269908169872414)*(double)(j))), (double)0);\n");
}

// A test kernel of one frame per block: the frame transform, its bins stored to `bins`, and the
// overlap-add of the transform's real parts into `graw`.
GeneratedKernel test_kernel(const FramePlan& p, int tpf) {
  const Backend& d = cuda_backend();
  const std::string t = d.scalar_type(p.prec);
  const RadixList radices = radices_of(p.n_fft, false);
  KernelDef def("grad_frame_test", d);
  def.max_threads = static_cast<unsigned>(tpf);
  // The order of these add calls becomes the order of launch.params, and the argument list in the
  // test below has to follow it.
  def.add_input(t, "y");
  def.add_input(t, "win");
  def.add_output(d.vector2_type(p.prec), "bins");
  def.add_output(t, "graw");
  def.add_scalar("int", "NF");
  def.add_scalar("int", "SIG_LEN");
  def.add_scalar("int", "out_len");
  def.set_shared("cplx", "sh_all");
  // Room for the transform buffer with n_fft >> 4 spacing entries, matching the 4 given to
  // shp_macro_spaced. For n_fft 8 and 12 the shift gives 0, so the sizes are 9 and 13; 16 would
  // give 18.
  const int rows = p.n_fft + (p.n_fft >> 4) + 1;
  KernelBody body(p.prec, d);
  emit_frame_thread_indices(body);
  body.line("const DEV $* yb = y + (I64)batch * SIG_LEN;", t);
  body.emit("TG cplx* bufA = sh_all;");
  // Xs starts right behind the transform buffer in the same shared array, so the copied bins do
  // not overwrite values that the overlap-add still has to read.
  body.line("TG cplx* Xs = sh_all + $;", rows);
  const std::string r = emit_frame_fft_block(body, p, radices, tpf);
  body.for_loop("k", "tid", std::to_string(p.n_fft / 2 + 1), "TPF", [&](const std::string& k) {
    // Each frame fills n_fft/2 + 1 consecutive bins, frames within a row and rows after one
    // another, the same layout as spec on the host.
    body.line("bins[((I64)batch*NF + frame) * $ + $] = Xs[$];", p.n_fft / 2 + 1, k, k);
  });
  emit_frame_output_offset(body, p, r, "v");
  GeneratedKernel k;
  // The type prelude and the macros come before the head and body that use them. SIG_LEN inside
  // the reflect macro resolves to the kernel's scalar parameter, and the last brace closes the
  // function that the head opens.
  k.source = cat({emit_plan_precision_include(p, d), complex_prelude(d, p.prec),
                  emit_reflect_macros(p.pad), "#define TPF ", std::to_string(tpf), "\n#define HOP ",
                  std::to_string(p.hop), "\n", shp_macro_spaced(4), def.head(), body.str(), "}\n"});
  k.launch.entry = def.name();
  k.launch.block = static_cast<unsigned>(tpf);
  // Must cover both parts of sh_all, the spaced buffer and the bins: (9 + 5) * 8 = 112 bytes for
  // float with 8 points, (13 + 7) * 16 = 320 for double with 12.
  k.launch.shared_bytes =
      static_cast<std::uint32_t>((rows + p.n_fft / 2 + 1) * complex_elem_bytes(p.prec));
  for (const KernelParam& q : def.params()) k.launch.params.push_back(q.name);
  return k;
}

TEST(GradientFrameEmitters, TestKernelAgainstHostForms) {
  if (!test::nvrtc_present()) GTEST_SKIP() << "no NVRTC";
  struct Case {
    const char* what;
    Precision prec;
    int n_fft, hop, tpf, window_mode;
    bool deterministic;
  };
  const Case cases[] = {
      {"f32 8 raw frames, window table", Precision::kFloat, 8, 2, 4, 0, true},
      {"f64 12 atomic sums, hann, radices 3 and 4", Precision::kDouble, 12, 5, 4, 1, false},
  };
  for (const Case& c : cases) {
    if (test::kSanitizerBuild && c.n_fft != 8) continue;
    SCOPED_TRACE(c.what);
    // The first case gives len 43, 22 frames and out_len 21 * 2 + 8 = 50; the second gives len 63,
    // 13 frames and out_len 12 * 5 + 12 = 72.
    const int n = c.n_fft, pad = n / 2, len = 5 * n + 3, rows = 2, nb = n / 2 + 1;
    const int nf = (len + 2 * pad - n) / c.hop + 1;
    const int out_len = (nf - 1) * c.hop + n;
    const FramePlan p = grad_plan(c.prec, n, c.hop, pad, c.deterministic, c.window_mode);
    const GeneratedKernel k = test_kernel(p, c.tpf);
    ASSERT_EQ(test::compile_problems(k.source), "");
    std::vector<double> x = test::random_real(static_cast<std::size_t>(rows) * len, 71);
    const std::vector<unsigned char> xb = test::pack_real(x, c.prec);
    std::vector<double> w(n);
    // The same Hann values serve both cases: as the win table in mode 0, and as the host's copy of
    // what the kernel computes itself in mode 1.
    for (int j = 0; j < n; ++j) w[j] = 0.5 - 0.5 * std::cos(2 * M_PI * j / n);
    const std::vector<unsigned char> wb = test::pack_real(w, c.prec);
    // Host forms: the reflect-padded, windowed frames, their real FFT, and the real parts of the
    // full transform times the window (Re X[j] = Re X[n - j]) as raw frames or summed at f*hop.
    std::vector<double> framed(static_cast<std::size_t>(rows) * nf * n);
    for (int b = 0; b < rows; ++b)
      for (int f = 0; f < nf; ++f)
        for (int j = 0; j < n; ++j) {
          const int pos = f * c.hop + j;
          const int s = pos < pad          ? pad - pos
                        : pos >= pad + len ? 2 * len - 2 + pad - pos
                                           : pos - pad;
          framed[(static_cast<std::size_t>(b) * nf + f) * n + j] = x[b * len + s] * w[j];
        }
    std::vector<std::complex<double>> spec(static_cast<std::size_t>(rows) * nf * nb);
    rfft_batch_f64(framed.data(), spec.data(), static_cast<std::int64_t>(rows) * nf, n);
    const std::size_t graw_count =
        c.deterministic ? framed.size() : static_cast<std::size_t>(rows) * out_len;
    std::vector<double> want(graw_count, 0.0);
    for (int b = 0; b < rows; ++b)
      for (int f = 0; f < nf; ++f)
        for (int j = 0; j < n; ++j) {
          const std::size_t at = c.deterministic
                                     ? (static_cast<std::size_t>(b) * nf + f) * n + j
                                     : static_cast<std::size_t>(b) * out_len + f * c.hop + j;
          // The host transform keeps only bins 0 to n/2, so the upper half is read mirrored: for n
          // = 8, j = 6 takes bin 2. The mirrored bin is the conjugate, which leaves the real part
          // unchanged.
          const int bin = j <= n / 2 ? j : n - j;
          // In the raw layout each slot is hit once, so the addition to zero acts as a store; in
          // the summed layout it accumulates the overlapping frames.
          want[at] += spec[(static_cast<std::size_t>(b) * nf + f) * nb + bin].real() * w[j];
        }
    const std::size_t rb = test::real_bytes(c.prec);
    test::select_device(test::kDevice86);
    // The gradient buffer has to start at zero because the atomic layout adds to what is there.
    // The four spare elements at its end are checked to be still zero.
    DeviceBytes dy(xb), dw(wb), dbins(std::vector<unsigned char>(spec.size() * 2 * rb, 0)),
        dg(std::vector<unsigned char>((graw_count + 4) * rb, 0));
    int nframes = nf, sig_len = len, olen = out_len;
    std::vector<void*> args = {dy.arg(), dw.arg(), dbins.arg(), dg.arg(),
                               &nframes, &sig_len, &olen};
    // The argument array carries no sizes or types, so a count that differs from the kernel's
    // parameters is caught here, before the launch.
    ASSERT_EQ(args.size(), k.launch.params.size());
    const device_handle_t dev = ensure_device(test::kDevice86);
    const kernel_function_t fn = get_function(
        "framed_test_" + std::to_string(kernel_disk_key(k.source, k.launch.entry)) + "_", dev,
        [&] { return k.source; }, k.launch.entry.c_str());
    ASSERT_EQ(launch_kernel(fn, static_cast<std::uint32_t>(nf), rows, k.launch.block,
                            k.launch.shared_bytes, args.data(), k.launch.entry.c_str(), nullptr),
              0);
    ASSERT_EQ(deviceSynchronize(), 0);
    // Looser than rounding of a single product, since each value passes through a whole transform
    // and, in the double case, a sum over overlapping frames.
    const double tol = c.prec == Precision::kDouble ? 1e-11 : 2e-5;
    const auto bins =
        test::unpack_complex(dbins.read<unsigned char>(spec.size() * 2 * rb), spec.size(), c.prec);
    EXPECT_LE(test::max_abs_diff(bins, spec, spec.size()), tol * test::max_abs(spec, spec.size()));
    const auto g =
        test::unpack_real(dg.read<unsigned char>((graw_count + 4) * rb), graw_count + 4, c.prec);
    EXPECT_LE(test::max_abs_diff(g, want, graw_count), tol * test::max_abs(want, graw_count));
    // Nothing past the gradient.
    for (std::size_t i = graw_count; i < graw_count + 4; ++i) EXPECT_EQ(g[i], 0.0);
  }
}

}  // namespace
}  // namespace wispen::codegen
