// The frame pieces' texts: macros, preambles, index lines, twiddle staging, the load loops of
// every path, the prologues, the envelope loop and the real split with each twiddle source.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codegen/cuda_backend.h"
#include "codegen/kernels/framed/frame_scaffold.h"
#include "codegen/kernels/text_search.h"

namespace wispen::codegen {
namespace {

using test::has;

// Gives compute, input and output the same precision, with 32 threads per frame and one frame per
// block. The other fields keep FramePlan's defaults, so a test that needs half input, a computed
// window or staged twiddles sets those on the returned plan.
FramePlan plan_of(Precision prec, int n_fft, int hop, int pad) {
  FramePlan p;
  p.prec = p.in_prec = p.out_prec = prec;
  p.n_fft = n_fft;
  p.hop = hop;
  p.pad = pad;
  p.tpf = 32;
  p.fpb = 1;
  return p;
}

TEST(FrameScaffold, ReflectMacrosAndPreamble) {
  // The mirror does not repeat the edge sample: with PAD 256, position 255 reads sample 1, 256
  // reads 0, and PAD + SIG_LEN reads SIG_LEN - 2. It folds once, so the pad must stay below the
  // signal length.
  EXPECT_EQ(emit_reflect_macros(256),
            "#define PAD 256\n#define refl(pos) ((pos) < PAD ? PAD - (pos) : ((pos) >= PAD + "
            "SIG_LEN ? (2*SIG_LEN - 2 + PAD) - (pos) : (pos) - PAD))\n");
  struct Case {
    Precision prec, in;
    int n_fft;
    const char* brev;
    bool fp16;
  };
  // The shift keeps as many bits as are needed to index n_fft / 2 packed points: 1024 gives 512
  // points and 9 bits, 48 gives 24 points and 5 bits. Both 2 and 3 give one point by integer
  // division, hence the constant 0.
  const Case cases[] = {
      {Precision::kFloat, Precision::kFloat, 1024,
       "__device__ __forceinline__ unsigned brev(unsigned x){return __brev(x) >> (32 - 9);}\n",
       false},
      {Precision::kDouble, Precision::kDouble, 48, "return __brev(x) >> (32 - 5);}", false},
      // One pair per frame: no shift by 32.
      {Precision::kFloat, Precision::kHalf, 2, "unsigned brev(unsigned x){return 0;}\n", true},
      {Precision::kDouble, Precision::kDouble, 3, "unsigned brev(unsigned x){return 0;}\n", false},
  };
  for (const Case& c : cases) {
    FramePlan p = plan_of(c.prec, c.n_fft, 1, 5);
    p.in_prec = c.in;
    const std::string pre = emit_stft_preamble(p, cuda_backend());
    EXPECT_TRUE(has(pre, c.brev)) << pre;
    // The equality checks both directions: the half header opens the text when the input is half,
    // and must not open it otherwise.
    EXPECT_EQ(pre.starts_with("#include <cuda_fp16.h>\n"), c.fp16);
    EXPECT_TRUE(has(pre, "typedef "));
    EXPECT_TRUE(pre.ends_with(emit_reflect_macros(5)));
  }
  // Half on the output side alone is enough to need the header, even though the kernel computes
  // and reads float.
  FramePlan out_half = plan_of(Precision::kFloat, 64, 16, 32);
  out_half.out_prec = Precision::kHalf;
  EXPECT_EQ(emit_plan_precision_include(out_half, cuda_backend()), "#include <cuda_fp16.h>\n");
  EXPECT_EQ(emit_plan_precision_include(plan_of(Precision::kDouble, 64, 16, 32), cuda_backend()),
            "");
}

TEST(FrameScaffold, IndexLinesAndTwiddleStaging) {
  KernelBody one(Precision::kFloat, cuda_backend());
  emit_frame_thread_indices(one);
  EXPECT_EQ(one.str(),
            "  int tid = threadIdx.x;\n  int frame = blockIdx.x;\n  int batch = blockIdx.y;\n"
            "  if (frame >= NF) return;\n");
  KernelBody many(Precision::kFloat, cuda_backend());
  // With several frames in a block the thread index splits in two: for TPF 32, thread 40 is thread
  // 8 of local frame 1. This form has no early return, so a block that reaches past the last frame
  // relies on guards in the later pieces.
  emit_frame_in_block_indices(many);
  EXPECT_EQ(many.str(),
            "  int f_local = threadIdx.x / TPF;\n  int tid = threadIdx.x % TPF;\n"
            "  int frame = blockIdx.x * F + f_local;\n  int batch = blockIdx.y;\n");
  struct Case {
    bool staged, global;
    const char* text;
  };
  // Global staging only aliases tw. Shared staging has the block's threads copy TWN entries in
  // strides of blockDim.x, and the text ends without a barrier, so one must come before any thread
  // reads entries that another copied.
  const Case cases[] = {
      {false, false, ""},
      {true, true, "  const cplx* twsh = tw;\n"},
      {true, false,
       "  cplx* twsh = sh_all;\n  for (int i = threadIdx.x; i < TWN; i += blockDim.x) {\n"
       "  twsh[i] = tw[i];\n  }\n"},
  };
  for (const Case& c : cases) {
    FramePlan p = plan_of(Precision::kDouble, 1024, 256, 512);
    p.twiddles_staged = c.staged;
    p.twiddles_global = c.global;
    KernelBody b(Precision::kDouble, cuda_backend());
    emit_twiddle_staging(b, p);
    EXPECT_EQ(b.str(), c.text);
  }
}

TEST(FrameScaffold, Pow2FrameLoadPaths) {
  // Float with even hop and pad: the vector path with the reflect path as its else branch.
  FramePlan p = plan_of(Precision::kFloat, 512, 128, 256);
  p.window_mode = 1;
  KernelBody vec(Precision::kFloat, cuda_backend());
  emit_pow2_frame_load(vec, p);
  // The constant is 2*pi/512, the Hann step for this n_fft. The string covers s0 only; the s1
  // factors are spelled out in the expected text.
  const std::string hann = "(float)(0.5f - 0.5f*__cosf((float)(0.012271846303085129)*(float)(s0)))";
  // Samples 2*i and 2*i + 1 become the real and imaginary part of one point, so 512 real samples
  // fill 256 complex values. The float2 read needs an even offset, which even hop, pad and SIG_LEN
  // together guarantee in each batch row. It also needs the whole frame inside the signal: with
  // hop 128 and pad 256, frame 2 is the first that starts at sample 0, and frames 0 and 1 take the
  // reflect branch.
  EXPECT_EQ(
      vec.str(),
      "  for (int i = tid; i < 256; i += TPF) {\n"
      "  int s0 = 2*i, s1 = 2*i + 1;\n"
      "  float v0 = (float)0, v1 = (float)0;\n"
      "  if (frame < NFRAMES) {\n"
      "  int _s = frame*128 - 256 + s0;\n"
      "  if ((SIG_LEN & 1)==0 && _s >= 0 && frame*128 - 256 + 512 <= SIG_LEN && "
      "frame*128 >= 256) {\n"
      "  float2 ld = *(const float2*)(yb + _s);\n"
      "  v0 = ld.x * " +
          hann +
          ";\n"
          "  v1 = ld.y * (float)(0.5f - 0.5f*__cosf((float)(0.012271846303085129)*(float)(s1)));\n"
          "  } else {\n"
          "  v0 = yb[refl(frame*128 + s0)] * " +
          hann +
          ";\n"
          "  v1 = yb[refl(frame*128 + s1)] * (float)(0.5f - "
          "0.5f*__cosf((float)(0.012271846303085129)*(float)(s1)));\n"
          "  }\n"
          "  }\n"
          "  sh[SHP(brev(i))] = cmk(v0, v1);\n"
          "  }\n"
          "  __syncthreads();\n");
  // Odd hop, odd pad, half input or double compute: reflect loads only, the cast where the
  // input precision differs.
  struct Case {
    Precision prec, in;
    int hop, pad;
    const char* load;
  };
  // The first two cases each make one of hop and pad odd. The other three keep both even, so there
  // the type alone must rule out the vector read. Half computing on half input needs no cast
  // because the two types agree.
  const Case cases[] = {
      {Precision::kFloat, Precision::kFloat, 127, 256, "v0 = yb[refl(frame*127 + s0)] * win[s0];"},
      {Precision::kFloat, Precision::kFloat, 128, 255, "v0 = yb[refl(frame*128 + s0)] * win[s0];"},
      {Precision::kFloat, Precision::kHalf, 128, 256,
       "v1 = (float)yb[refl(frame*128 + s1)] * win[s1];"},
      {Precision::kDouble, Precision::kDouble, 128, 256,
       "v0 = yb[refl(frame*128 + s0)] * win[s0];"},
      {Precision::kHalf, Precision::kHalf, 128, 256, "v0 = yb[refl(frame*128 + s0)] * win[s0];"},
  };
  for (const Case& c : cases) {
    FramePlan q = plan_of(c.prec, 512, c.hop, c.pad);
    q.in_prec = c.in;
    KernelBody b(c.prec, cuda_backend());
    emit_pow2_frame_load(b, q);
    EXPECT_TRUE(has(b.str(), c.load)) << b.str();
    // The body holds the load alone, without the preamble's typedefs, so a float2 found here could
    // only come from the vector path.
    EXPECT_FALSE(has(b.str(), "float2"));
  }
}

TEST(FrameScaffold, MixedCoreLoadsAndPrologues) {
  FramePlan p = plan_of(Precision::kFloat, 30, 7, 15);
  p.in_prec = Precision::kHalf;
  KernelBody b(Precision::kFloat, cuda_backend());
  // 30 real samples pack into 15 complex points. They are stored at i in natural order, without
  // the brev of the power-of-two load.
  emit_frame_load_loop(b, p, 15);
  EXPECT_EQ(b.str(),
            "  for (int i = tid; i < 15; i += TPF) {\n"
            "  float v0=(float)0, v1=(float)0;\n"
            "  if (frame < NFRAMES) {\n"
            "  v0 = (float)yb[refl(frame*7 + 2*i)] * win[2*i];\n"
            "  v1 = (float)yb[refl(frame*7 + 2*i+1)] * win[2*i+1];\n"
            "  }\n"
            "  bufA[SHP(i)] = cmk(v0, v1);\n"
            "  }\n");
  // An odd length cannot be packed in pairs of samples, so two whole frames share one transform,
  // fA in the real part and fB in the imaginary part. Each has its own guard: with 37 frames the
  // last pair is 36 and 37, and the missing frame 37 stays zero.
  FramePlan odd = plan_of(Precision::kDouble, 15, 4, 7);
  KernelBody pair(Precision::kDouble, cuda_backend());
  emit_frame_pair_load_loop(pair, odd, 15);
  EXPECT_EQ(pair.str(),
            "  for (int k = tid; k < 15; k += TPF) {\n"
            "  double vA=(double)0, vB=(double)0;\n"
            "  if (fA < NFRAMES) {\n"
            "  vA = yb[refl(fA*4 + k)] * win[k];\n"
            "  }\n"
            "  if (fB < NFRAMES) {\n"
            "  vB = yb[refl(fB*4 + k)] * win[k];\n"
            "  }\n"
            "  bufA[SHP(k)] = cmk(vA, vB);\n"
            "  }\n");
  KernelBody pro(Precision::kDouble, cuda_backend());
  FramePlan dp = plan_of(Precision::kDouble, 30, 7, 15);
  // The radices multiply to the transform length, 3 * 5 = 15, while the twiddle table checked
  // below has the period 30 of the real frame.
  EXPECT_EQ(emit_frame_block_prologue(pro, dp, 15, {3, 5}), "bufA");
  EXPECT_TRUE(pro.str().starts_with(
      "  int tid = threadIdx.x;\n  int frame = blockIdx.x;\n  int batch = blockIdx.y;\n"
      "  TG cplx* bufA = sh_all;\n  const DEV double* yb = y + (I64)batch * SIG_LEN;\n"
      "  for (int i = tid; i < 15; i += TPF) {\n"));
  // An assertion rather than an expectation, since the next lines index tables[0].
  ASSERT_EQ(pro.tables.size(), 1u);  // double: tw registered with the period n_fft
  EXPECT_EQ(pro.tables[0].n, 30);
  EXPECT_EQ(pro.tables[0].name, "tw");
  KernelBody pp(Precision::kFloat, cuda_backend());
  FramePlan fp = plan_of(Precision::kFloat, 15, 4, 7);
  EXPECT_EQ(emit_frame_pair_block_prologue(pp, fp, 15, {3, 5}), "bufA");
  EXPECT_TRUE(pp.str().starts_with(
      "  int tid = threadIdx.x;\n  int fpair = blockIdx.x;\n  int fA = 2*fpair, fB = 2*fpair + 1;\n"
      "  int batch = blockIdx.y;\n  TG cplx* bufA = sh_all;\n"));
  EXPECT_TRUE(pp.tables.empty());  // float forms its twiddles in the kernel
}

TEST(FrameScaffold, EnvelopeLoop) {
  FramePlan p = plan_of(Precision::kDouble, 512, 128, 256);
  KernelBody b(Precision::kDouble, cuda_backend());
  // The callback's line lands inside the loop after the envelope sum, where it can use j and w of
  // the current frame. For p = 300 and hop 128, frames 0, 1 and 2 give j = 300, 172 and 44.
  // Widening t to I64 before the product keeps long signals from overflowing int.
  emit_istft_window_envelope(b, p, [&] { b.emit("  acc += w;"); });
  EXPECT_EQ(b.str(),
            "  for (int t=t0; t<=t1; ++t) {\n    int j = (int)(p - (I64)t*128);\n"
            "    double w = win[j]; env += w*w;\n    acc += w;\n  }\n");
  KernelBody plain(Precision::kFloat, cuda_backend());
  FramePlan f = plan_of(Precision::kFloat, 512, 128, 256);
  // This mode has a constant window of 1, so the loop reads no win table; without a callback it
  // closes right after the sum.
  f.window_mode = 4;
  emit_istft_window_envelope(plain, f);
  EXPECT_TRUE(has(plain.str(), "    float w = (float)1; env += w*w;\n  }\n"));
}

TEST(FrameScaffold, RealSplitTwiddleSources) {
  // Bin 0 pairs with itself: 256 - k would be 256 there, one past the last of the 256 points.
  const std::string common =
      "  cplx Zk = sh[SHP(k)];\n"
      "  cplx Znk = (k == 0) ? sh[0] : sh[SHP(256 - k)];\n";
  std::vector<std::string> stores;
  // Both callbacks run while the text is generated, once per emitted loop and not once per bin.
  // They record the expressions and emit nothing, so the expected loop closes right after the
  // twiddle line. stores grows over the three calls below, while nyq is overwritten by each.
  const BinStore store = [&](const std::string& k, const std::string& re, const std::string& im) {
    stores.push_back(k + "|" + re + "|" + im);
  };
  std::string nyq;
  const NyquistStore nyquist = [&](const std::string& re) { nyq = re; };
  // Staged twiddles: the split block of the staged table.
  FramePlan staged = plan_of(Precision::kDouble, 512, 128, 256);
  staged.twiddles_staged = true;
  KernelBody s(Precision::kDouble, cuda_backend());
  // The split twiddles start 128 entries into twsh, after the block of n_fft / 4 entries that
  // precedes them.
  emit_rfft_post_twiddle_loop(s, staged, "sh", store, nyquist);
  EXPECT_TRUE(
      s.str().starts_with("  const cplx* twr = twsh + (256/2);\n"
                          "  for (int k = tid; k < 256; k += TPF) {\n" +
                          common));
  // The first lines separate the spectra of the even samples (xe) and odd samples (xo), and the
  // stored value is xe + w * xo. At k = 0 with Z = (a, b), xer is a, xo_r is b and w is 1, so bin
  // 0 is a + b and the Nyquist value is a - b.
  EXPECT_TRUE(has(s.str(),
                  "  double zkr=Zk.x, zki=Zk.y, znr=Znk.x, zni=Znk.y;\n"
                  "  double xer = (double)0.5*(zkr + znr), xei = (double)0.5*(zki - zni);\n"
                  "  double dr = zkr - znr, di = zki + zni;\n"
                  "  double xo_r = (double)0.5*di, xo_i = (double)(-0.5)*dr;\n"
                  "  double wr = twr[k].x, wi = twr[k].y;\n  }\n"));
  ASSERT_EQ(stores.size(), 1u);
  EXPECT_EQ(stores[0], "k|(double)(xer + wr*xo_r - wi*xo_i)|(double)(xei + wr*xo_i + wi*xo_r)");
  EXPECT_EQ(nyq, "(double)(sh[0].x - sh[0].y)");
  // A registered table whose period is a multiple of n_fft.
  FramePlan tab = plan_of(Precision::kDouble, 512, 128, 256);
  KernelBody t(Precision::kDouble, cuda_backend());
  // The table must be registered before the call, which looks for it in the body. Its period 1024
  // is twice n_fft, so entry 2*k holds the twiddle of bin k.
  t.tables.push_back({1024, "tw"});
  emit_rfft_post_twiddle_loop(t, tab, "bufA", store, nyquist);
  EXPECT_TRUE(has(t.str(), "  cplx wv0 = tw[(k) * 2];\n  double wr = wv0.x, wi = wv0.y;\n"));
  EXPECT_EQ(nyq, "(double)(bufA[0].x - bufA[0].y)");
  // Computed in the kernel with the fast sincos in float.
  FramePlan f = plan_of(Precision::kFloat, 512, 128, 256);
  KernelBody c(Precision::kFloat, cuda_backend());
  emit_rfft_post_twiddle_loop(c, f, "sh", store, nyquist);
  // The angle step is -2*pi/512; the minus sign makes it the forward transform's twiddle.
  EXPECT_TRUE(has(c.str(),
                  "  float a0 = (float)(-0.012271846303085129) * (float)k;\n"
                  "  float c1, s2; __sincosf(a0, &s2, &c1);\n"
                  "  float wr = (float)c1, wi = (float)s2;\n"));
  EXPECT_FALSE(has(c.str(), "twr"));
}

}  // namespace
}  // namespace wispen::codegen
