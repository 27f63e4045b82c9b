// The gradient kernel generators' texts: the lines, macros and heads of each kernel for worked
// shapes (float and double, both layouts, every output kind, mel power and dB, even and odd
// lengths, a Rader length), their launch contracts (entry, parameters, block and launch bound,
// grid rule, dynamic shared bytes), keys that are injective over a grid of shapes, the thread
// count rule, the exact EPS text, and the refused inputs. Texts only: nothing is compiled.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "codegen/cuda_backend.h"
#include "codegen/kernels/gradient/gradient_kernels.h"
#include "codegen/kernels/text_search.h"

namespace wispen::codegen {
namespace {

using test::has;

// Builds a plan with one precision throughout and padding of half the length rounded down, so 15
// gives 7 and 512 gives 256. Kind codes 1, 2 and 3 select the magnitude, power and dB chains, as
// the cases below pin them.
FramePlan plan(Precision prec, int n, int hop, bool deterministic, int kind = 2, int power = 2,
               int n_mels = 40, int window_mode = 0, double eps = 1e-10) {
  FramePlan p;
  p.prec = p.in_prec = p.out_prec = prec;
  p.n_fft = n;
  p.hop = hop;
  p.pad = n / 2;
  // True gives each frame its own output row, graw[ob + k] with ob = (batch*NF + frame) * n; false
  // adds overlapping frames into one sum at frame*HOP with atomicAdd. The crop kernel has to read
  // the layout the adjoint wrote, so both take the flag from the plan.
  p.deterministic = deterministic;
  p.output_kind = kind;
  p.power = power;
  p.n_mels = n_mels;
  p.window_mode = window_mode;
  p.eps = eps;
  return p;
}

// One generated kernel next to the values check_cases compares it with. The tables fill the fields
// by position, so a field added or moved here shifts every case.
struct TextCase {
  const char* what;
  GeneratedKernel k;
  std::vector<std::string> lines;   // parts the text holds
  std::vector<std::string> absent;  // parts it must not hold
  std::vector<std::string> params;
  unsigned block;
  // Dynamic shared memory in bytes, written in the cases as elements times element size: 8 for a
  // float complex, 16 for a double complex. Zero stands for a kernel without a shared buffer.
  std::uint32_t shared;
  unsigned rows_per_block;  // grid x = ceil(count / this) when blocks_per_row is 0
  // When nonzero, the blocks that cover one row: its elements divided by the threads per block,
  // rounded up. A row of 20 with 8 threads takes 3 blocks, and the last has 4 threads inside the
  // row.
  std::uint32_t blocks_per_row;
  bool bounded;  // the text declares launch bounds of `block` threads
};

// Expected texts of the kernels that transform a whole frame in one block, plus the per-sample pre
// and crop kernels. A frame kernel runs one block per frame with its buffer in shared memory. The
// pre and crop kernels give each thread one sample, with 256 threads and no shared buffer: an
// out_len of 1000 takes 4 blocks, and the last 24 threads of the pre kernel return at once.
std::vector<TextCase> fused_cases() {
  // Shared sizes follow the buffers in the text. The mode kernel at 512 in double keeps the
  // transform buffer and a copy of 257 bins, (512 + 257) * 16 = 12304 bytes, because it refills
  // the buffer from the saved spectrum. The mel kernel at 34 in float has a 70-element buffer for
  // its Rader length, so Xs starts at 70, and 40 coefficients follow the 18 bins: (70 + 18) * 8 +
  // 40 * 4 = 864 bytes.
  const Backend& d = cuda_backend();
  // The precisions also cover two twiddle sources: the float text at 48 calls __sincosf and does
  // not index twg, while the double text reads twg and calls no sincos. Both declare twg, so the
  // launch arguments stay the same.
  const Precision f = Precision::kFloat, g = Precision::kDouble;
  // In the per-frame crop text a padded position sums the rows of the frames that cover it. With
  // length 16 and hop 4, position 20 gives t0 = (20 - 15 + 3) / 4 = 2 and t1 = 20 / 4 = 5, the
  // frames starting at 8 to 20. The mirrored terms leave out j = 0 on the left and j = L - 1 on
  // the right, because reflection does not repeat the edge sample and would otherwise count it
  // twice.
  return {
      {"stft_adjoint f32 48 per-frame rows",
       gen_stft_adjoint_kernel(plan(f, 48, 12, true), d),
       {"typedef float2 cplx;\n",
        "#define NB 25\n#define TPF 48\n#define HOP 12\n#define SHP(i) (i)\nextern \"C\" "
        "__global__ "
        "void __launch_bounds__(48) stft_adjoint(const cplx* __restrict__ gX, float* __restrict__ "
        "graw, const float* __restrict__ win, const cplx* __restrict__ twg, int NF, I64 out_len, "
        "I64 sb, I64 sk, I64 st) {\n  extern __shared__ cplx sh_all[];\n",
        "  if (frame >= NF) return;\n  TG cplx* bufA = sh_all;\n  const DEV cplx* gb = gX + "
        "(I64)batch*sb + (I64)frame*st;\n  for (int k = tid; k < 48; k += TPF) {\n  cplx gk = (k < "
        "NB) ? gb[(I64)k*sk] : cmk((float)0,(float)0);\n  bufA[SHP(k)] = cmk(gk.x, -gk.y);\n  }\n",
        "  I64 ob = ((I64)batch*NF + frame) * 48;\n  for (int k = tid; k < 48; k += TPF) {\n  "
        "graw[ob + k] = bufA[SHP(k)].x * win[k];\n  }\n}\n",
        "__sincosf("},
       {"atomicAdd", "twg["},
       {"gX", "graw", "win", "twg", "NF", "out_len", "sb", "sk", "st"},
       48,
       48 * 8,
       1,
       0,
       true},
      {"stft_adjoint f64 48 atomic sums",
       gen_stft_adjoint_kernel(plan(g, 48, 12, false), d),
       {"  I64 ob = (I64)batch*out_len + (I64)frame*HOP;\n  for (int k = tid; k < 48; k += TPF) "
        "{\n  atomicAdd(&(graw[ob + k]), bufA[SHP(k)].x * win[k]);\n  }\n}\n",
        "twg["},
       {"sincos("},
       {"gX", "graw", "win", "twg", "NF", "out_len", "sb", "sk", "st"},
       48,
       48 * 16,
       1,
       0,
       true},
      {"stft_adjoint_mode f64 512 magnitude",
       gen_stft_adjoint_mode_kernel(plan(g, 512, 128, false, 1), d),
       {"#define PAD 256\n#define refl(pos) ",
        "#define NB 257\n#define TPF 256\n#define HOP 128\n#define EPS 1e-10\n#define SHP(i) "
        "(i)\nextern \"C\" __global__ void __launch_bounds__(256) stft_adjoint_mode(const double* "
        "__restrict__ gS, const double* __restrict__ y, double* __restrict__ graw, const double* "
        "__restrict__ win, const cplx* __restrict__ twg, int NF, int SIG_LEN, I64 out_len, I64 sb, "
        "I64 sk, I64 st) {\n",
        "  TG cplx* bufA = sh_all;\n  TG cplx* Xs = sh_all + 512;\n  const DEV double* yb = y + "
        "(I64)batch * SIG_LEN;\n",
        "  Xs[k] = bufA[SHP(k)];\n",
        "  const DEV double* gb = gS + (I64)batch*sb + (I64)frame*st;\n  for (int k = tid; k < "
        "512; k += TPF) {\n  if (k < NB) {\n  cplx X = Xs[k];\n  double g = gb[(I64)k*sk];\n  "
        "double pw = X.x*X.x + X.y*X.y;\n  double mag = sqrt(pw);\n  double c = (mag > "
        "(double)1e-12) ? g/mag : (double)0;\n  bufA[SHP(k)] = cmk(c*X.x, -(c*X.y));\n  }\n  if (k "
        ">= NB) bufA[SHP(k)] = cmk((double)0,(double)0);\n  }\n",
        "atomicAdd(&(graw[ob + j]), bufA[SHP(j)].x * win[j]);"},
       {},
       {"gS", "y", "graw", "win", "twg", "NF", "SIG_LEN", "out_len", "sb", "sk", "st"},
       256,
       (512 + 257) * 16,
       1,
       0,
       true},
      {"stft_adjoint_mode f32 16 dB, odd eps",
       gen_stft_adjoint_mode_kernel(plan(f, 16, 4, true, 3, 2, 40, 0, 1.2345678e-7), d),
       {"#define EPS 1.2345678e-07\n",
        "  float c = (float)8.6858896380650368 * g / (pw + (float)EPS);\n", "#define TPF 32\n"},
       {"atomicAdd"},
       {"gS", "y", "graw", "win", "twg", "NF", "SIG_LEN", "out_len", "sb", "sk", "st"},
       32,
       (16 + 9) * 8,
       1,
       0,
       true},
      {"stft_adjoint_mode f32 16 power",
       gen_stft_adjoint_mode_kernel(plan(f, 16, 4, true, 2), d),
       {"  float g = gb[(I64)k*sk];\n  float c = (float)2 * g;\n"},
       {" pw ="},
       {"gS", "y", "graw", "win", "twg", "NF", "SIG_LEN", "out_len", "sb", "sk", "st"},
       32,
       (16 + 9) * 8,
       1,
       0,
       true},
      {"mel_adjoint f32 34 (Rader 17) dB magnitude bins",
       gen_mel_adjoint_kernel(plan(f, 34, 8, true, 3, 1), d),
       {"#define NB 18\n#define NMELS 40\n#define TPF 34\n#define HOP 8\n#define EPS 1e-10\n",
        "  extern __shared__ cplx sh_all[];\n  cplx* bufA = sh_all;\n  cplx* Xs = sh_all + 70;\n  "
        "float* coef = (float*)(Xs + NB);\n  int tid = ",
        "  for (int m = tid; m < NMELS; m += TPF) {\n  float g = gb[(I64)m*sk];\n  int off = "
        "fb_off[m], len = fb_off[m+1] - off, lo = fb_lo[m];\n  float acc = (float)0;\n  for (int i "
        "= 0; i < len; ++i) { cplx X = Xs[lo+i]; acc += fb_w[off+i] * sqrtf((float)(X.x*X.x + "
        "X.y*X.y)); }\n  coef[m] = (float)4.3429448190325184 * g / (acc + (float)EPS);\n  }\n",
        "  int b0 = bin_b0[k], b1 = bin_b1[k];\n  float gp = (float)0;\n  if (b0 >= 0) gp += "
        "bin_w0[k] * coef[b0];\n  if (b1 >= 0) gp += bin_w1[k] * coef[b1];\n  float mag = "
        "sqrtf((float)(X.x*X.x + X.y*X.y));\n  float c = (mag > (float)1e-12) ? gp/mag : "
        "(float)0;\n",
        "Rader"},
       {"atomicAdd", "TG cplx* bufA"},
       {"gM", "y", "graw", "win", "fb_lo", "fb_off", "fb_w", "bin_b0", "bin_b1", "bin_w0", "bin_w1",
        "twg", "NF", "SIG_LEN", "out_len", "sb", "sk", "st"},
       34,
       (70 + 18) * 8 + 40 * 4,
       1,
       0,
       true},
      {"mel_adjoint f64 256 power bins, linear",
       gen_mel_adjoint_kernel(plan(g, 256, 64, false, 2, 2, 20), d),
       {"  double g = gb[(I64)m*sk];\n  coef[m] = g;\n  }\n", "  double c = (double)2 * gp;\n"},
       {"fb_off[m]"},
       {"gM", "y", "graw", "win", "fb_lo", "fb_off", "fb_w", "bin_b0", "bin_b1", "bin_w0", "bin_w1",
        "twg", "NF", "SIG_LEN", "out_len", "sb", "sk", "st"},
       256,
       (256 + 129) * 16 + 20 * 8,
       1,
       0,
       true},
      {"istft_adjoint f64 15",
       gen_istft_adjoint_kernel(plan(g, 15, 4, false), d),
       {"#define NB 8\n#define TPF 32\n#define HOP 4\n#define SHP(i) (i)\nextern \"C\" __global__ "
        "void __launch_bounds__(32) istft_adjoint(const double* __restrict__ g, cplx* __restrict__ "
        "gZ, const double* __restrict__ win, const cplx* __restrict__ twg, int NF, I64 out_len) "
        "{\n",
        "  I64 ib = (I64)batch*out_len + (I64)frame*HOP;\n  for (int j = tid; j < 15; j += TPF) "
        "{\n  bufA[SHP(j)] = cmk(g[ib + j] * win[j] * (double)0.066666666666666666, (double)0);\n",
        "  I64 ob = ((I64)batch*NF + frame) * NB;\n  for (int k = tid; k < 8; k += TPF) {\n  cplx "
        "c = bufA[SHP(k)];\n  int edge = (k == 0);\n  gZ[ob + k] = edge ? cmk(c.x, (double)0) : "
        "cmk((double)2*c.x, (double)2*c.y);\n  }\n}\n"},
       {"atomicAdd"},
       {"g", "gZ", "win", "twg", "NF", "out_len"},
       32,
       15 * 16,
       1,
       0,
       true},
      {"istft_adjoint f32 16 even edges",
       gen_istft_adjoint_kernel(plan(f, 16, 4, false), d),
       {"  int edge = (k == 0) || (k == NB-1);\n"},
       {},
       {"g", "gZ", "win", "twg", "NF", "out_len"},
       32,
       16 * 8,
       1,
       0,
       true},
      {"istft_adjoint_pre f32 512",
       gen_istft_adjoint_pre_kernel(plan(f, 512, 128, false), d),
       {"typedef long long I64;\n#define TG \n#define DEV \nextern \"C\" __global__ void "
        "istft_adjoint_pre(const float* __restrict__ gy, float* __restrict__ g, const float* "
        "__restrict__ win, int L, int pad, int NF, I64 out_len) {\n  I64 p = (I64)blockIdx.x * "
        "blockDim.x + threadIdx.x;\n  int batch = blockIdx.y;\n  if (p >= out_len) return;\n  I64 "
        "i = p - pad;\n  if (i < 0 || i >= L) { g[(I64)batch*out_len + p] = (float)0; return; }\n  "
        "int t0 = (int)((p - 511 + 128 - 1) / 128); if (t0 < 0) t0 = 0;\n  int t1 = (int)(p / "
        "128); if (t1 > NF-1) t1 = NF-1;\n  float env=(float)0;\n  for (int t=t0; t<=t1; ++t) {\n",
        "  float gv = gy[(I64)batch*L + i];\n  g[(I64)batch*out_len + p] = (env > (float)1e-8) ? "
        "gv/env : (float)0;\n}\n"},
       {"cplx", "__launch_bounds__"},
       {"gy", "g", "win", "L", "pad", "NF", "out_len"},
       256,
       0,
       256,
       0,
       false},
      {"stft_adjoint_crop f64 atomic sums",
       gen_stft_adjoint_crop_kernel(plan(g, 16, 4, false), d),
       {"  if (j >= L) return;\n  double acc = (double)0;\n  I64 base = (I64)batch*out_len;\n  acc "
        "= (I64)PAD + j < out_len ? graw[base + PAD + j] : (double)0;\n  if (j >= 1 && j <= PAD) "
        "acc += graw[base + PAD - j];\n  I64 rp = (I64)2*L - 2 + PAD - j;\n  if (rp >= PAD + L && "
        "rp < out_len) acc += graw[base + rp];\n  gx[(I64)batch*L + j] = acc;\n}\n"},
       {"__launch_bounds__"},
       {"graw", "gx", "L", "PAD", "NF", "out_len"},
       256,
       0,
       256,
       0,
       false},
      {"stft_adjoint_crop f32 per-frame rows",
       gen_stft_adjoint_crop_kernel(plan(f, 16, 4, true), d),
       {"  float acc = (float)0;\n  { I64 pp = PAD + j;\n    int t0 = (int)((pp - 15 + 4 - 1) / "
        "4); if (t0 < 0) t0 = 0;\n    int t1 = (int)(pp / 4); if (t1 > NF-1) t1 = NF-1;\n    for "
        "(int t=t0; t<=t1; ++t)\n      acc += graw[((I64)batch*NF + t)*16 + (pp - (I64)t*4)];\n  "
        "}\n  if (j >= 1 && j <= PAD) {\n  { I64 pp = PAD - j;\n",
        "  I64 rp = (I64)2*L - 2 + PAD - j;\n  if (rp >= PAD + L && rp < out_len) {\n  { I64 pp = "
        "rp;\n"},
       {"base"},
       {"graw", "gx", "L", "PAD", "NF", "out_len"},
       256,
       0,
       256,
       0,
       false},
  };
}

// Expected texts of the kernels that do one step each between global buffers. Where row0 is a
// parameter, a launch can cover a slice of the rows: blockIdx.y is added to it, and the row splits
// into batch and frame by NF, so with NF = 10 row 23 is frame 3 of batch 2.
std::vector<TextCase> staged_cases() {
  const Backend& d = cuda_backend();
  // blocks_per_row follows the row's own size, which need not be the length: giadjstore writes n/2
  // + 1 bins, so 16 has 9 bins and needs 2 blocks of 8, while 15 has 8 bins and needs 1. gwreal
  // has 0 because one block takes a whole frame and its threads stride through the samples by TPF.
  const Precision f = Precision::kFloat, g = Precision::kDouble;
  const std::vector<std::string> chain = {"gS", "X", "z", "NF", "sb", "sk", "st", "row0"};
  // gadjpack fills a full-length row from half a spectrum: for 20, entries 0 to 10 get the
  // conjugated gradient and 11 to 19 stay zero. In the chain kernels a zero bin must not divide by
  // zero; the magnitude form tests mag > 1e-12, and the dB form adds EPS to the denominator.
  return {
      {"gadjpack f32 20",
       gen_gadjpack_kernel(20, 8, f, d),
       {"#define TPF 8\nextern \"C\" __global__ void __launch_bounds__(8) "
        "wispen_gadjpack(const cplx* __restrict__ gX, cplx* __restrict__ z, int NF, I64 sb, I64 "
        "sk, I64 st, I64 row0) {\n  int k = blockIdx.x * TPF + threadIdx.x;\n  if (k >= 20) "
        "return;\n  I64 row = row0 + blockIdx.y;\n  I64 bb = row / NF, tt = row % NF;\n  cplx v = "
        "cmk(0, 0);\n  if (k < 11) { cplx g = gX[bb * sb + (I64)k * sk + tt * st]; v = cmk(g.x, "
        "-g.y); }\n  z[row * 20 + k] = v;\n}\n"},
       {},
       {"gX", "z", "NF", "sb", "sk", "st", "row0"},
       8,
       0,
       1,
       3,
       true},
      {"gchain f64 20 dB",
       gen_gchain_kernel(20, 8, g, d, OutputKind::kDb, 1e-10),
       {"#define TPF 8\n#define EPS 1e-10\n",
        "  if (k < 11) {\n  cplx Xk = X[row * 11 + k];\n  double g = gS[bb * sb + (I64)k * sk + tt "
        "* st];\n  double pw = Xk.x*Xk.x + Xk.y*Xk.y;\n  double c = (double)8.6858896380650368 * "
        "g / (pw + (double)EPS);\n  v = cmk(c * Xk.x, -(c * Xk.y));\n  }\n  z[row * 20 + k] = "
        "v;\n}\n"},
       {},
       chain,
       8,
       0,
       1,
       3,
       true},
      {"gchain f32 magnitude",
       gen_gchain_kernel(16, 16, f, d, OutputKind::kMagnitude, 1e-10),
       {"  float mag = sqrtf((float)pw);\n  float c = (mag > (float)1e-12) ? g/mag : (float)0;\n"},
       {"EPS"},
       chain,
       16,
       0,
       1,
       1,
       true},
      {"gwreal f64 40",
       gen_gwreal_kernel(40, 256, g, d),
       {"  int tid = threadIdx.x;\n  int t = blockIdx.x;\n  I64 bb = blockIdx.y;\n  const DEV "
        "cplx* fb = F + (bb * NF + t) * 40;\n  DEV double* ob = frames + (bb * NF + t) * 40;\n  "
        "for (int j = tid; j < 40; j += TPF) {\n  ob[j] = fb[j].x * win[j];\n  }\n}\n"},
       {">= NF"},
       {"F", "frames", "win", "NF"},
       256,
       0,
       1,
       0,
       true},
      {"giadjgather f32 15",
       gen_giadjgather_kernel(15, 8, f, d),
       {"  if (j >= 15) return;\n  I64 row = row0 + blockIdx.y;\n  I64 batch = row / NF, frame "
        "= row % NF;\n  float v = gpad[batch * out_len + frame * (I64)HOPv + j] * win[j] * "
        "(float)0.066666666666666666;\n  frames[row * 15 + j] = v;\n"},
       {"cplx"},
       {"gpad", "frames", "win", "NF", "HOPv", "out_len", "row0"},
       8,
       0,
       1,
       2,
       true},
      {"giadjstore f64 16",
       gen_giadjstore_kernel(16, 8, g, d),
       {"  if (k >= 9) return;\n  I64 row = row0 + blockIdx.y;\n  cplx c = spec[row * 9 + k];\n  "
        "int edge = (k == 0) || (k == 8);\n  gZ[row * 9 + k] = edge ? cmk(c.x, (double)0) : "
        "cmk((double)2 * c.x, (double)2 * c.y);\n"},
       {},
       {"spec", "gZ", "row0"},
       8,
       0,
       1,
       2,
       true},
      {"giadjstore f32 15 odd",
       gen_giadjstore_kernel(15, 8, f, d),
       {"  int edge = (k == 0);\n"},
       {},
       {"spec", "gZ", "row0"},
       8,
       0,
       1,
       1,
       true},
      {"meladjcoef f32 dB magnitude",
       gen_meladjcoef_kernel(40, 257, 64, f, d, true, 1, 1e-10),
       {"#define NMELS 40\n#define NB 257\n#define TPF 64\n#define EPS 1e-10\n",
        "  int m = blockIdx.x * TPF + threadIdx.x;\n  if (m >= NMELS) return;\n  I64 row = row0 + "
        "blockIdx.y;\n  I64 batch = row / NF, frame = row % NF;\n  float g = gM[batch * sb + "
        "(I64)m * sk + frame * st];\n  int off = fb_off[m], len = fb_off[m+1] - off, lo = "
        "fb_lo[m];\n  float acc = (float)0;\n  for (int i = 0; i < len; ++i) { cplx Xc = "
        "X[row*NB + lo+i]; acc += fb_w[off+i] * sqrtf((float)(Xc.x*Xc.x + Xc.y*Xc.y)); }\n  "
        "coef[row*NMELS + m] = (float)4.3429448190325184 * g / (acc + (float)EPS);\n}\n"},
       {},
       {"gM", "X", "fb_lo", "fb_off", "fb_w", "coef", "NF", "sb", "sk", "st", "row0"},
       64,
       0,
       1,
       1,
       true},
      {"meladjcoef f64 linear",
       gen_meladjcoef_kernel(40, 257, 64, g, d, false, 2, 1e-10),
       {"  coef[row*NMELS + m] = g;\n}\n"},
       {"acc"},
       {"gM", "X", "fb_lo", "fb_off", "fb_w", "coef", "NF", "sb", "sk", "st", "row0"},
       64,
       0,
       1,
       1,
       true},
      {"meladjpack f64 power",
       gen_meladjpack_kernel(512, 40, 257, 256, g, d, 2),
       {"#define NB 257\n#define NMELS 40\n#define TPF 256\n",
        "  cplx v = cmk((double)0, (double)0);\n  if (k < NB) {\n  cplx Xk = X[row*NB + k];\n  "
        "int b0 = bin_b0[k], b1 = bin_b1[k];\n  double gp = (double)0;\n  if (b0 >= 0) gp += "
        "bin_w0[k] * coef[row*NMELS + b0];\n  if (b1 >= 0) gp += bin_w1[k] * coef[row*NMELS + "
        "b1];\n  double c = (double)2 * gp;\n  v = cmk(c*Xk.x, -(c*Xk.y));\n  }\n  bufA[row*512 + "
        "k] = v;\n}\n"},
       {},
       {"X", "coef", "bin_b0", "bin_b1", "bin_w0", "bin_w1", "bufA", "row0"},
       256,
       0,
       1,
       2,
       true},
  };
}

void check_cases(const std::vector<TextCase>& cases) {
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string& text = c.k.source;
    // A fragment carries its line breaks, so the lines within it must be adjacent and in order,
    // while separate fragments may stand anywhere in the text. A failure prints the whole text to
    // compare against.
    for (const std::string& l : c.lines) EXPECT_TRUE(has(text, l)) << l << "\n---\n" << text;
    for (const std::string& l : c.absent) EXPECT_FALSE(has(text, l)) << l;
    EXPECT_TRUE(text.ends_with("}\n"));
    EXPECT_EQ(c.k.launch.entry.empty(), false);
    // The blank before the name keeps stft_adjoint( from being found inside istft_adjoint(, and
    // the bracket after it rules out longer names such as stft_adjoint_mode(.
    EXPECT_TRUE(has(text, " " + c.k.launch.entry + "(")) << c.k.launch.entry;
    EXPECT_EQ(c.k.launch.params, c.params);
    EXPECT_EQ(c.k.launch.block, c.block);
    EXPECT_EQ(c.k.launch.shared_bytes, c.shared);
    EXPECT_EQ(c.k.launch.rows_per_block, c.rows_per_block);
    EXPECT_EQ(c.k.launch.blocks_per_row, c.blocks_per_row);
    // Checks both directions: a bounded kernel whose declared bound differs from its launch block
    // fails, and so does an unbounded one that gains such a bound. CUDA refuses a launch with more
    // threads per block than the declared bound, so text and contract have to agree.
    EXPECT_EQ(has(text, "__launch_bounds__(" + std::to_string(c.block) + ")"), c.bounded);
  }
}

TEST(GradientKernelTexts, FusedKernels) {
  check_cases(fused_cases());
}

TEST(GradientKernelTexts, StagedKernels) {
  check_cases(staged_cases());
}

// Pins the thread rule at its edges, the frame length clamped to 32 to 256: 1 gives 32, 33 stays
// 33 and 4096 gives 256. The eps texts must be exact because the kernels paste them in as the EPS
// macro.
TEST(GradientKernelTexts, ThreadCountsAndExactEps) {
  const std::pair<int, int> threads[] = {{1, 32},    {32, 32},   {33, 33},
                                         {255, 255}, {256, 256}, {4096, 256}};
  for (const auto& [n, tpf] : threads) EXPECT_EQ(gradient_frame_threads(n), tpf) << n;
  const std::pair<double, const char*> eps[] = {
      {1e-10, "1e-10"},
      {1e-6, "1e-06"},
      {0.1, "0.1"},
      {1.2345678e-7, "1.2345678e-07"},
      {1.0 / 3.0, "0.3333333333333333"},
  };
  for (const auto& [v, text] : eps) {
    EXPECT_EQ(exact_eps_text(v), text);
    // Parsing must give back the identical double, with no tolerance; a rounded text would make
    // the kernel compute with another eps than the plan asked for.
    EXPECT_EQ(std::strtod(exact_eps_text(v).c_str(), nullptr), v);
  }
}

// Bad requests must end in std::invalid_argument when the text is generated. The groups are half
// precision, output kinds without a real chain, and a length whose Rader stage is too wide for a
// fused frame.
TEST(GradientKernelTexts, RefusedInputs) {
  const Backend& d = cuda_backend();
  const FramePlan half = plan(Precision::kHalf, 16, 4, true);
  EXPECT_THROW(gen_stft_adjoint_kernel(half, d), std::invalid_argument);
  EXPECT_THROW(gen_stft_adjoint_mode_kernel(half, d), std::invalid_argument);
  EXPECT_THROW(gen_mel_adjoint_kernel(half, d), std::invalid_argument);
  EXPECT_THROW(gen_istft_adjoint_kernel(half, d), std::invalid_argument);
  EXPECT_THROW(gen_istft_adjoint_pre_kernel(half, d), std::invalid_argument);
  EXPECT_THROW(gen_stft_adjoint_crop_kernel(half, d), std::invalid_argument);
  EXPECT_THROW(gen_gadjpack_kernel(16, 8, Precision::kHalf, d), std::invalid_argument);
  EXPECT_THROW(gen_meladjpack_kernel(16, 4, 9, 8, Precision::kHalf, d, 2), std::invalid_argument);
  // A complex output has no real chain rule; an unknown code names no output.
  for (const int kind : {0, 4, -1}) {
    // The mode kernel accepts the codes 1 to 3, so 0 and 4 lie just outside either end and -1
    // covers a negative code.
    EXPECT_THROW(gen_stft_adjoint_mode_kernel(plan(Precision::kFloat, 16, 4, true, kind), d),
                 std::invalid_argument)
        << kind;
  }
  EXPECT_THROW(gen_gchain_kernel(16, 8, Precision::kFloat, d, OutputKind::kComplex, 1e-10),
               std::invalid_argument);
  // 8704 = 512·17: its Rader stage needs 512 threads, a fused frame has 256 (the stage writer
  // would fail on an internal check); 4352 = 256·17 still fits.
  const FramePlan wide = plan(Precision::kFloat, 8704, 2176, true);
  // The limit is asked of the four generators that run a transform inside the frame's block; the
  // pre and crop kernels hold no transform.
  EXPECT_THROW(gen_stft_adjoint_kernel(wide, d), std::invalid_argument);
  EXPECT_THROW(gen_stft_adjoint_mode_kernel(wide, d), std::invalid_argument);
  EXPECT_THROW(gen_mel_adjoint_kernel(wide, d), std::invalid_argument);
  EXPECT_THROW(gen_istft_adjoint_kernel(wide, d), std::invalid_argument);
  // Lies exactly on the limit: 4352 / 17 = 256 threads, the most a fused frame gets, so the
  // refusal must start above 256 and not at it.
  EXPECT_NO_THROW(gen_stft_adjoint_kernel(plan(Precision::kFloat, 4352, 1088, true), d));
}

// Adds a kernel; fails when its key is already held by another text or its text by another key.
struct KeyBook {
  std::map<std::string, std::string> text_of_key;
  std::map<std::string, std::string> key_of_text;
  void add(const GeneratedKernel& k, const std::string& prefix) {
    // Searching backwards from position 0 can match only at the start, so this is a starts-with
    // test. The prefix adj_stft_ also begins adj_stft_mode_, so the maps are what keep those two
    // families apart.
    EXPECT_EQ(k.key.rfind(prefix, 0), 0u) << k.key;
    // emplace leaves an existing entry alone and returns an iterator to it, so kt->second is the
    // first text stored under the key. Adding the same kernel twice is allowed, and the grid does
    // so.
    const auto [kt, new_key] = text_of_key.emplace(k.key, k.source);
    if (!new_key) {
      EXPECT_EQ(kt->second, k.source) << "one key, two texts: " << k.key;
    }
    // The reverse map catches a key that carries an argument the text does not use, which would
    // make identical texts pass for different kernels.
    const auto [tk, new_text] = key_of_text.emplace(k.source, k.key);
    if (!new_text) {
      EXPECT_EQ(tk->second, k.key) << "one text, two keys: " << k.key;
    }
  }
};

// Runs the generators over a grid into one shared book, so clashes between families show as well
// as clashes within one. The plan loops make 3 * 2 * 2 * 2 * 4 = 96 plans, and each adds 4 plain,
// 6 mode and 18 mel kernels.
TEST(GradientKernelTexts, KeysAreInjectiveOverAGridOfShapes) {
  const Backend& d = cuda_backend();
  KeyBook book;
  const Precision precs[] = {Precision::kFloat, Precision::kDouble};
  // 8 is a power of two, 15 is odd and so has bin 0 as its single edge bin, and 34 has the factor
  // 17 that brings in a Rader stage.
  for (const int n : {8, 15, 34}) {
    for (const int hop : {2, 5}) {
      for (const Precision p : precs) {
        for (const bool det : {false, true}) {
          for (const int window : {0, 1, 3, 5}) {
            // Window modes 3 and 5 both write the Blackman form: one text, one key.
            FramePlan b = plan(p, n, hop, det, 2, 2, 6, window);
            // Hop 5 moves the padding off half the length, for 15 from 7 to 8, so the grid also
            // holds plans whose pad does not follow from n_fft alone.
            b.pad = n / 2 + (hop == 5 ? 1 : 0);
            book.add(gen_stft_adjoint_kernel(b, d), "adj_stft_");
            book.add(gen_istft_adjoint_kernel(b, d), "adj_istft_");
            book.add(gen_istft_adjoint_pre_kernel(b, d), "ciapre_");
            book.add(gen_stft_adjoint_crop_kernel(b, d), "cgcrop_");
            for (const int kind : {1, 2, 3}) {
              // The fused magnitude text pinned above still defines EPS, so two eps values there
              // mean two texts and need two keys. The staged magnitude chain has no EPS, so its
              // key must stay the same for both values.
              for (const double eps : {1e-10, 1.2345678e-7}) {
                // Works on a copy so that kind, eps and power do not leak into b. The mode kernel
                // is added while power still has the plan's 2.
                FramePlan m = b;
                m.output_kind = kind;
                m.eps = eps;
                book.add(gen_stft_adjoint_mode_kernel(m, d), "adj_stft_mode_");
                for (const int power : {1, 2, 3}) {
                  m.power = power;
                  book.add(gen_mel_adjoint_kernel(m, d), "adj_mel_");
                }
              }
            }
          }
        }
      }
      // The staged generators take no window or summation flag, so they sit outside those loops.
      // The hop loop repeats most of them with equal arguments, and each repeat must give the same
      // key and text.
      for (const Precision p : precs) {
        for (const int tpf : {8, 256}) {
          book.add(gen_gadjpack_kernel(n, tpf, p, d), "cgadjpack_");
          book.add(gen_gwreal_kernel(n, tpf, p, d), "cgwreal_");
          book.add(gen_giadjgather_kernel(n, tpf, p, d), "ciagather_");
          book.add(gen_giadjstore_kernel(n, tpf, p, d), "ciastore_");
          for (const OutputKind kind :
               {OutputKind::kMagnitude, OutputKind::kPower, OutputKind::kDb})
            for (const double eps : {1e-10, 2e-10})
              book.add(gen_gchain_kernel(n, tpf, p, d, kind, eps), "cgchain_");
          // Here hop varies the mel count: 6 + hop gives 8 or 11 coefficients for meladjcoef,
          // while meladjpack keeps 6 and varies by length, threads, precision and power.
          for (const int power : {1, 2, 3}) {
            book.add(gen_meladjpack_kernel(n, 6, n / 2 + 1, tpf, p, d, power), "cmapack_");
            for (const bool db : {false, true})
              for (const double eps : {1e-10, 2e-10})
                book.add(gen_meladjcoef_kernel(6 + hop, n / 2 + 1, tpf, p, d, db, power, eps),
                         "cmacoef_");
          }
        }
      }
    }
  }
  // Generation is a function of its inputs.
  const FramePlan q = plan(Precision::kDouble, 34, 5, true, 3, 1);
  // Two calls must agree byte for byte, so anything the first call left behind that reached the
  // second text, such as a running counter in a name, would show here.
  EXPECT_EQ(gen_mel_adjoint_kernel(q, d).source, gen_mel_adjoint_kernel(q, d).source);
}

}  // namespace
}  // namespace wispen::codegen
