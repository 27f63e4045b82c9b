// The register-resident frame cores' texts: the worked warp and EPT16 layouts, the single-element
// warp core, and the generic core where the warp core does not apply.
#include <gtest/gtest.h>

#include <string>

#include "codegen/cuda_backend.h"
#include "codegen/kernels/ct_passes.h"
#include "codegen/kernels/framed/frame_cores.h"
#include "codegen/kernels/framed/frame_scaffold.h"
#include "codegen/kernels/text_search.h"

namespace wispen::codegen {
namespace {

using test::count_of;
using test::has;

// Window mode 1 makes the emitters write the window as an inline cosine, while mode 0 reads the
// win table, so the mode decides which load text the tests see.
FramePlan plan_of(Precision prec, int n_fft, int hop, int pad, int tpf) {
  FramePlan p;
  p.prec = p.in_prec = p.out_prec = prec;
  p.n_fft = n_fft;
  p.hop = hop;
  p.pad = pad;
  p.tpf = tpf;
  p.fpb = 1;
  p.window_mode = 1;
  return p;
}

TEST(FrameCores, WarpCoreLayouts) {
  // e is the number of complex elements per lane, n_fft / 2 / 32: 512 gives 8, 1024 gives 16 and
  // 64 gives 1.
  struct Case {
    int n_fft, e;
  };
  for (const Case c : {Case{512, 8}, Case{1024, 16}, Case{64, 1}}) {
    SCOPED_TRACE(c.n_fft);
    KernelBody b(Precision::kFloat, cuda_backend());
    emit_fused_load_radix2(b, plan_of(Precision::kFloat, c.n_fft, 128, 256, 32));
    const std::string s = b.str();
    EXPECT_TRUE(has(s, "  int ie0 = 0 + tid;\n  float a0=(float)0, b0=(float)0;\n"));
    EXPECT_TRUE(has(s, "int ie" + std::to_string(c.e - 1) + " = " + std::to_string((c.e - 1) * 32) +
                           " + tid;"));
    // The paired load is valid only when the whole frame lies inside the signal, since it skips
    // reflection. For n_fft 512, frame 2 is the first such frame, at 2 * 128 - 256 = 0. An even
    // row length keeps each row's start aligned for float2.
    EXPECT_TRUE(has(s,
                    "  if (frame < NFRAMES) {\n  int _s = frame*128 - 256;\n"
                    "  if ((SIG_LEN & 1)==0 && _s >= 0 && _s + " +
                        std::to_string(c.n_fft) +
                        " <= SIG_LEN) {\n"
                        "  float2 ld0 = *(const float2*)(yb + _s + 2*ie0);\n"
                        "  a0 = ld0.x * (float)(0.5f - 0.5f*__cosf("));
    EXPECT_EQ(count_of(s, "float2 ld"), c.e);
    // The fallback path reflects the real and imaginary sample separately, hence two reads per
    // element.
    EXPECT_EQ(count_of(s, "yb[refl(frame*128 + 2*ie"), 2 * c.e);
    // 32 lanes have 5 index bits, so lane 1 maps to 16.
    EXPECT_TRUE(has(s, "  unsigned brev = __brev((unsigned)tid) >> (32 - 5);\n"));
    // Real and imaginary parts are exchanged separately in each of the 5 lane stages, for every
    // element: 80 shuffles when e is 8.
    EXPECT_EQ(count_of(s, "__shfl_xor_sync(0xffffffffu, "), 2 * 5 * c.e);
    for (const char* m : {"16", "8", "4", "2", "1"}) {
      EXPECT_TRUE(has(s, std::string(".x, ") + m + "), __shfl_xor_sync(")) << m;
    }
    // Each lane writes e neighbouring slots, starting at e times its reversed index. With e = 8,
    // lane 1 ends at 7 + 8 * 16 = 135.
    EXPECT_TRUE(
        has(s, "sh[SHP(" + std::to_string(c.e - 1) + " + " + std::to_string(c.e) + "*brev)] = "));
    // The barrier must come last, because the code that follows reads slots written by other
    // lanes.
    EXPECT_TRUE(s.ends_with("  __syncthreads();\n"));
    // One element per lane: no register butterflies and no twiddle lines before the shuffles.
    const std::string before = s.substr(0, s.find("unsigned brev"));
    EXPECT_EQ(has(before, "cmul(") || has(before, "__sincosf"), c.e > 1);
  }
}

// The lane shuffles need exactly 32 threads per frame. With 16 or 64 the whole text must equal the
// generic load followed by its passes, not merely resemble it.
TEST(FrameCores, WarpCoreFallsBackToTheGenericCore) {
  for (const int tpf : {16, 64}) {
    const FramePlan p = plan_of(Precision::kFloat, 256, 64, 128, tpf);
    KernelBody warp(Precision::kFloat, cuda_backend());
    emit_fused_load_radix2(warp, p);
    KernelBody generic(Precision::kFloat, cuda_backend());
    emit_pow2_frame_load(generic, p);
    emit_ct_passes(generic, p);
    EXPECT_EQ(warp.str(), generic.str());
  }
}

TEST(FrameCores, Ept16Layout) {
  // The half length 1024 is 64 threads times 16 elements and factors as 16 * 8 * 8, which gives
  // the three stages.
  FramePlan p = plan_of(Precision::kFloat, 2048, 512, 1024, 64);
  KernelBody b(Precision::kFloat, cuda_backend());
  emit_fused_load_ept16(b, p);
  const std::string s = b.str();
  EXPECT_TRUE(
      s.starts_with("  {  // EPT16 stage 0: fused load + radix-16\n  int k0 = tid + 0;\n"
                    "  float ar0=(float)0, ai0=(float)0;\n"));
  // Elements sit one thread count apart, so the last starts at 15 * 64 = 960.
  EXPECT_TRUE(has(s, "  int k15 = tid + 960;\n"));
  EXPECT_TRUE(has(s, "  float2 ld3 = *(const float2*)(yb + _s + 2*k3);\n  ar3 = ld3.x * "));
  EXPECT_TRUE(has(s, "  sh[SHP(tid*16 + 0)] = "));
  EXPECT_TRUE(has(s, "  sh[SHP(tid*16 + 15)] = "));
  EXPECT_TRUE(has(s, "  {  // EPT16 stage 1: radix-8 (Ls=16)\n"));
  // Ls is the product of the radices already done, 16 * 8 = 128.
  EXPECT_TRUE(has(s, "  {  // EPT16 stage 2: radix-8 (Ls=128)\n"));
  // Double with an odd hop: reflect loads from the table, no vector path.
  FramePlan dp = plan_of(Precision::kDouble, 512, 127, 256, 16);
  dp.window_mode = 0;
  KernelBody d(Precision::kDouble, cuda_backend());
  emit_fused_load_ept16(d, dp);
  EXPECT_TRUE(has(d.str(),
                  "  ar0 = yb[refl(frame*127 + 2*k0)] * win[2*k0];\n"
                  "  ai0 = yb[refl(frame*127 + 2*k0+1)] * win[2*k0+1];\n"));
  EXPECT_FALSE(has(d.str(), "float2"));
  // Here the half length is 256 = 16 * 16, so a second radix-16 stage completes the transform.
  EXPECT_TRUE(has(d.str(), "EPT16 stage 1: radix-16 (Ls=16)"));
}

}  // namespace
}  // namespace wispen::codegen
