// The staged frame kernel: its text and contract, and on the stand-in driver's CPU executor the
// reflect-padded, windowed frames of a batch of signals in double, float and half storage,
// against the frames formed on the host.
#include "codegen/kernels/framed/frames_kernel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "codegen/cuda_backend.h"
#include "codegen/kernels/kernel_harness.h"
#include "cuda/compile.h"
#include "cuda/context.h"
#include "cuda/gpu_wrappers.h"

namespace wispen::codegen {
namespace {

using test::DeviceBytes;

TEST(FramesKernel, TextAndContract) {
  const GeneratedKernel k =
      gen_frames_kernel(512, 128, 256, 128, Precision::kFloat, cuda_backend(), 0);
  EXPECT_TRUE(k.source.starts_with("#include <cuda_fp16.h>\ntypedef long long I64;\n"));
  EXPECT_NE(k.source.find("#define TPF 128\n#define PAD 256\n"), std::string::npos);
  EXPECT_NE(k.source.find("  const DEV __half* yb = y + batch * SIG_LEN;\n"
                          "  DEV float* fb = frames + (batch * NFRAMES + t) * 512;\n"
                          "  for (int j = tid; j < 512; j += TPF) {\n"
                          "  fb[j] = win[j] * (float)yb[refl(t * 128 + j)];\n  }\n}\n"),
            std::string::npos)
      << k.source;
  EXPECT_EQ(k.launch.params,
            (std::vector<std::string>{"y", "frames", "win", "NFRAMES", "SIG_LEN"}));
  EXPECT_EQ(k.launch.block, 128u);
  // One block per frame, so grid x equals the frame count asked for.
  EXPECT_EQ(k.launch.grid_x(37), 37u);
  const GeneratedKernel d = gen_frames_kernel(64, 16, 0, 32, Precision::kDouble, cuda_backend(), 1);
  EXPECT_NE(d.source.find("  fb[j] = win[j] * yb[refl(t * 16 + j)];\n"), std::string::npos);
  EXPECT_EQ(d.source.find("cuda_fp16"), std::string::npos);
}

TEST(FramesKernel, FramesOnTheExecutor) {
  if (!test::nvrtc_present()) GTEST_SKIP() << "no NVRTC";
  struct Case {
    Precision prec;
    int io, n_fft, hop, pad, sig_len, tpf;
  };
  // The frame counts come out as 19, 11 and 17. Pad 0 in the second case leaves nothing to
  // reflect, and 64 threads for 48 samples in the third leave 16 threads with no loop iteration.
  const Case cases[] = {
      {Precision::kDouble, 1, 64, 16, 32, 301, 32},
      {Precision::kFloat, 1, 30, 7, 0, 100, 16},
      {Precision::kFloat, 0, 48, 12, 24, 200, 64},
  };
  for (const Case& c : cases) {
    if (test::kSanitizerBuild && c.prec != Precision::kDouble) continue;
    SCOPED_TRACE(std::to_string(c.n_fft));
    const GeneratedKernel k =
        gen_frames_kernel(c.n_fft, c.hop, c.pad, c.tpf, c.prec, cuda_backend(), c.io);
    ASSERT_EQ(test::compile_problems(k.source), "");
    const int rows = 3;
    const int frames = (c.sig_len + 2 * c.pad - c.n_fft) / c.hop + 1;
    // Only the signal is stored in half when io is 0; the window and the output stay in the
    // compute precision.
    const Precision store = c.io != 0 ? c.prec : Precision::kHalf;
    std::vector<double> x = test::random_real(static_cast<std::size_t>(rows) * c.sig_len, 71);
    const std::vector<unsigned char> xin = test::pack_real(x, store);
    std::vector<double> w = test::random_real(static_cast<std::size_t>(c.n_fft), 72);
    const std::vector<unsigned char> win = test::pack_real(w, c.prec);
    const std::size_t count = static_cast<std::size_t>(rows) * frames * c.n_fft;
    std::vector<double> want(count);
    for (int b = 0; b < rows; ++b)
      for (int t = 0; t < frames; ++t)
        for (int j = 0; j < c.n_fft; ++j) {
          const int pos = t * c.hop + j;
          // The host form of refl. In the first case position 0 reads sample 32, and position 333,
          // the first past the signal, reads 602 - 2 + 32 - 333 = 299, the neighbour of the last
          // sample 300.
          const int s = pos < c.pad                ? c.pad - pos
                        : pos >= c.pad + c.sig_len ? 2 * c.sig_len - 2 + c.pad - pos
                                                   : pos - c.pad;
          want[(static_cast<std::size_t>(b) * frames + t) * c.n_fft + j] =
              w[j] * x[static_cast<std::size_t>(b) * c.sig_len + s];
        }
    // Four extra elements keep the sentinel byte, so a write just past the last frame shows up.
    const std::size_t bytes = (count + 4) * test::real_bytes(c.prec);
    test::select_device(test::kDevice86);
    DeviceBytes dy(xin), dwin(win), dout(std::vector<unsigned char>(bytes, test::kSentinelByte));
    int nf = frames, len = c.sig_len;
    // The order must match launch.params: y, frames, win, NFRAMES, SIG_LEN. The scalars are passed
    // by address, so nf and len must still be alive at the launch.
    std::vector<void*> args = {dy.arg(), dout.arg(), dwin.arg(), &nf, &len};
    const device_handle_t dev = ensure_device(test::kDevice86);
    // The key is formed from the source and the entry name, which gives each case's different
    // source its own name even if the entries agree.
    const kernel_function_t fn = get_function(
        "framed_test_" + std::to_string(kernel_disk_key(k.source, k.launch.entry)) + "_", dev,
        [&] { return k.source; }, k.launch.entry.c_str());
    // Grid x runs over the frames and grid y over the batch rows. The shared size is 0 because
    // each thread writes its samples straight to global memory.
    ASSERT_EQ(launch_kernel(fn, k.launch.grid_x(frames), rows, k.launch.block, 0, args.data(),
                            k.launch.entry.c_str(), nullptr),
              0);
    // The launch may return before the kernel has finished, so the output is read only after this
    // wait.
    ASSERT_EQ(deviceSynchronize(), 0);
    const auto raw = dout.read<unsigned char>(bytes);
    EXPECT_TRUE(test::sentinel_kept(raw, count * test::real_bytes(c.prec), bytes));
    const auto out = test::unpack_real(raw, count, c.prec);
    // The tolerance is relative to the largest expected value, not to each element, so samples
    // near zero are not held to their own size.
    const double tol = c.prec == Precision::kDouble ? 1e-15 : 1e-6;
    EXPECT_LE(test::max_abs_diff(out, want, count), tol * test::max_abs(want, count));
  }
}

}  // namespace
}  // namespace wispen::codegen
