/*
 * Builds the lists of kernels, plans and FFT shapes that compile tests run through. Most tables
 * call the generators directly over small sets of precisions and flags, while the STFT, mel and
 * register FFT tables first describe a plan or shape that is turned into a kernel later.
 * every_compile_table gathers them into named families, using a seed to rotate the FFT variants
 * and to choose the gradient lengths. Nothing is compiled or run here, and no state is kept
 * between calls, so the same backend and seed ask for the same cases.
 */
#include "codegen/kernels/kernel_case_tables.h"

#include <cstdio>
#include <random>
#include <utility>

#include "codegen/kernels/cepstra/cepstra_kernels.h"
#include "codegen/kernels/conv_kernels.h"
#include "codegen/kernels/cqt/cg_kernels.h"
#include "codegen/kernels/cqt/cqt_gradient_kernels.h"
#include "codegen/kernels/cqt/cqt_kernels.h"
#include "codegen/kernels/cqt/icqt_kernels.h"
#include "codegen/kernels/features/contrast_kernels.h"
#include "codegen/kernels/features/db_kernels.h"
#include "codegen/kernels/features/spectral_kernels.h"
#include "codegen/kernels/fft_radix_plan.h"
#include "codegen/kernels/frame_features/frame_feature_kernels.h"
#include "codegen/kernels/frame_plan.h"
#include "codegen/kernels/framed/mel_kernel.h"
#include "codegen/kernels/framed/mel_mixed_kernel.h"
#include "codegen/kernels/framed/stft_kernel.h"
#include "codegen/kernels/gradient/gradient_kernels.h"
#include "codegen/kernels/irfft_register_kernel.h"
#include "codegen/kernels/lane_fft_ept2_kernel.h"
#include "codegen/kernels/lane_fft_ept3_kernel.h"
#include "codegen/kernels/lfilter_kernels.h"
#include "codegen/kernels/precision_shorthands.h"
#include "codegen/kernels/reconstruct/griffinlim_kernels.h"
#include "codegen/kernels/register_fft_kernel.h"
#include "codegen/kernels/rfft_register_kernel.h"
#include "codegen/kernels/rfft_tiny_kernel.h"
#include "codegen/output_kind.h"

namespace wispen::test {

// The generators are found through their Backend argument: a using-directive here would reach
// the files after this one in a unity batch.
using codegen::Backend;
using codegen::GeneratedKernel;

namespace {

// Compute and storage precisions: double, float, float over half storage.
constexpr std::pair<Precision, Precision> kStoragePairs[] = {{kD, kD}, {kF, kF}, {kF, kH}};

}  // namespace

// The first loop crosses compute with storage precision and keeps the two extra stage flags false;
// the second stores in the compute precision and turns the row-sum flag and the first stage flag
// on. conj varies just in the second loop, together with reverse. That makes 3 * 6 + 2 * 6 = 30
// kernels.
std::vector<GeneratedKernel> conv_compile_table(const Backend& d) {
  std::vector<GeneratedKernel> ks;
  for (const auto& [p, io] : kStoragePairs) {
    ks.push_back(gen_convpad_kernel(p, io, d));
    ks.push_back(gen_convslice_kernel(p, io, d));
    ks.push_back(gen_convdir_kernel(p, io, d));
    ks.push_back(gen_convrowsum_kernel(p, io, false, d));
    for (bool reverse : {false, true})
      ks.push_back(gen_convstage_kernel(p, io, false, reverse, false, d));
  }
  for (Precision p : {kF, kD}) {
    ks.push_back(gen_convmul_kernel(p, d));
    ks.push_back(gen_convrowsum_kernel(p, p, true, d));
    for (bool reverse : {false, true}) {
      for (bool conj : {false, true})
        ks.push_back(gen_convstage_kernel(p, p, true, reverse, conj, d));
    }
  }
  return ks;
}

// The cases are a hand-picked cover, not the full product of orders, numerators, thread counts and
// precisions. The pack kernel takes no thread count, so it is generated from the order, numerator
// and precision alone, and the six cases give twelve kernels.
std::vector<GeneratedKernel> lfilter_compile_table(const Backend& d) {
  struct Case {
    int p, m1, threads;
    Precision prec;
  };
  // Every order 1, 2, 4, 8, numerator 1, 3, 9, 32 and 256 threads and both precisions appear.
  const Case cases[] = {{1, 1, 32, kF},  {2, 3, 256, kD}, {4, 9, 32, kD},
                        {8, 1, 256, kF}, {8, 9, 256, kD}, {1, 3, 32, kD}};
  std::vector<GeneratedKernel> ks;
  for (const Case& c : cases) {
    ks.push_back(gen_lfilter_pack_kernel(c.p, c.m1, c.prec, d));
    ks.push_back(gen_lfilter_kernel(c.p, c.m1, c.prec, d, c.threads, 16));
  }
  return ks;
}

std::vector<GeneratedKernel> cepstra_compile_table(const Backend& d) {
  // Each precision, storage, top_db flag and mode appears; the executed texts of the cepstra
  // tests add the rest.
  return {gen_cepmax_kernel(kF, kF, d),
          gen_cepstra_kernel(40, 13, kF, kF, false, d),
          gen_cepstra_kernel(40, 13, kD, kD, false, d),
          gen_pmatmul_kernel(128, 33, kF, 0, d),
          gen_pmatmul_kernel(128, 33, kD, 1, d),
          gen_pmatmul_kernel(128, 33, kF, 2, d),
          gen_cepmaxi_kernel(kF, d),
          gen_cepadj_kernel(40, 13, kF, false, d),
          gen_cepcsum_kernel(40, 13, kF, d)};
}

// The forward kernels cover stat 0 to 3 in the three storage pairs, the adjoints stat 0 to 2 with
// compute precision alone, so the table holds 3 * 4 + 2 * 3 = 18 kernels. A new stat needs its
// loop bound raised here to be compiled.
std::vector<GeneratedKernel> spectral_compile_table(const Backend& d) {
  std::vector<GeneratedKernel> ks;
  for (const auto& [p, io] : kStoragePairs) {
    for (int stat = 0; stat < 4; ++stat) ks.push_back(gen_spectral_kernel(stat, p, io, d));
  }
  for (Precision p : {kF, kD}) {
    for (int stat = 0; stat < 3; ++stat) ks.push_back(gen_spectral_adj_kernel(stat, p, d));
  }
  return ks;
}

// Half storage reaches the forward kernels through kStoragePairs. The second adjoint also takes a
// storage precision, but it is given the compute precision twice, so the adjoints appear in plain
// float and double.
std::vector<GeneratedKernel> contrast_compile_table(const Backend& d) {
  std::vector<GeneratedKernel> ks;
  for (const auto& [p, io] : kStoragePairs) {
    ks.push_back(gen_contrast_kernel(p, io, d));
    ks.push_back(gen_contrastg_kernel(p, io, d));
  }
  for (Precision p : {kF, kD}) {
    ks.push_back(gen_contrast_adj_kernel(p, d));
    ks.push_back(gen_contrastg_adj_kernel(p, p, d));
  }
  return ks;
}

// These generators take no storage precision, so two passes over three generators cover them.
std::vector<GeneratedKernel> db_compile_table(const Backend& d) {
  std::vector<GeneratedKernel> ks;
  for (Precision p : {kD, kF}) {
    ks.push_back(gen_db_kernel(p, d));
    ks.push_back(gen_db_adj_kernel(p, d));
    ks.push_back(gen_db_inv_kernel(p, d));
  }
  return ks;
}

// The Griffin-Lim test compiles this same list, and every_compile_table includes it as a family.
// Both generators are asked for one precision before the next, double first.
std::vector<GeneratedKernel> griffinlim_compile_table(const Backend& d) {
  std::vector<GeneratedKernel> ks;
  for (Precision p : {kD, kF}) {
    ks.push_back(gen_gl_mul_kernel(p, d));
    ks.push_back(gen_gl_step_kernel(p, d));
  }
  return ks;
}

// Forward kernels run over the three storage pairs and adjoints over the two compute precisions,
// which gives 9 + 6 = 15 kernels.
std::vector<GeneratedKernel> frame_feature_compile_table(const Backend& d) {
  std::vector<GeneratedKernel> ks;
  for (const auto& [c, s] : kStoragePairs) {
    ks.push_back(gen_rms_kernel(c, s, d));
    ks.push_back(gen_onset_kernel(c, s, d));
    ks.push_back(gen_tonnetz_kernel(c, s, d));
  }
  for (Precision p : {kF, kD}) {
    ks.push_back(gen_rms_adj_kernel(p, d));
    ks.push_back(gen_onset_adj_kernel(p, d));
    ks.push_back(gen_tonnetz_adj_kernel(p, d));
  }
  return ks;
}

namespace {

// Builds the thirteen gradient kernels of one length and precision, so that they can share a
// program. The arguments that describe the variant also go into the label, which lets a failing
// group be rebuilt from its name.
KernelGroup gradient_group(const Backend& d, int n, Precision prec, bool det, int kind, int power,
                           bool db) {
  FramePlan p;
  p.prec = p.in_prec = p.out_prec = prec;
  p.n_fft = n;
  // The extra sample makes a hop that does not divide any length in gradient_compile_table: 8
  // gives 3, 100 gives 26 and 4096 gives 1025. Frames therefore do not line up on a common hop
  // grid inside the window.
  p.hop = n / 4 + 1;
  p.pad = n / 2;
  p.n_mels = 40;
  p.power = power;
  p.output_kind = db ? 3 : 2;
  p.eps = 1e-10;
  p.deterministic = det;
  // The mode kernel needs the output kind under test, while the other plan-based kernels use p,
  // whose kind is 2 or 3 depending on db. Copying after the other fields are set keeps the two
  // plans equal in all but that field.
  FramePlan m = p;
  m.output_kind = kind;
  // The kernels that take no plan get their thread count here: 32 below length 256 and 256 from
  // there on. Length 100 therefore uses 32 and length 512 uses 256, with 51 and 257 bins.
  const int nb = n / 2 + 1, tpf = n < 256 ? 32 : 256;
  const OutputKind k = output_kind_from_code(kind);
  char what[96];
  std::snprintf(what, sizeof what, "n %d prec %d det %d kind %d power %d db %d", n, mode_code(prec),
                det ? 1 : 0, kind, power, db ? 1 : 0);
  return {what,
          prec,
          {gen_stft_adjoint_kernel(p, d), gen_stft_adjoint_mode_kernel(m, d),
           gen_mel_adjoint_kernel(p, d), gen_istft_adjoint_kernel(p, d),
           gen_istft_adjoint_pre_kernel(p, d), gen_stft_adjoint_crop_kernel(p, d),
           gen_gadjpack_kernel(n, tpf, prec, d), gen_gchain_kernel(n, tpf, prec, d, k, 1e-10),
           gen_gwreal_kernel(n, tpf, prec, d), gen_giadjgather_kernel(n, tpf, prec, d),
           gen_giadjstore_kernel(n, tpf, prec, d),
           gen_meladjcoef_kernel(40, nb, tpf, prec, d, db, power, 1e-10),
           gen_meladjpack_kernel(n, 40, nb, tpf, prec, d, power)}};
}

}  // namespace

// One length is drawn from each class and built in float and double, giving eight groups per seed.
// The standard fixes the output of mt19937, so a seed gives the same lengths on each platform.
// Different seeds are needed to reach the lengths that one run leaves out.
std::vector<KernelGroup> gradient_compile_table(const Backend& d, std::uint32_t seed) {
  std::mt19937 gen(seed);
  // At most 32 threads (odd included); between; 256 (4096 double needs 64 KiB); Rader primes
  // 17 and 19, the last with 256 threads.
  const std::vector<std::vector<int>> classes = {{8, 27}, {48, 100}, {512, 4096}, {34, 38, 544}};
  std::vector<KernelGroup> groups;
  // The first draw sets where the option cycle starts, and the later draws choose lengths. An
  // added draw before the loop would change the lengths that a known seed selects.
  int i = static_cast<int>(gen() % 3);
  for (const auto& cls : classes) {
    const int n = cls[gen() % cls.size()];
    for (const Precision prec : {Precision::kFloat, Precision::kDouble}) {
      // The options are read from the running counter at different rates. For i = 5 this gives det
      // false, kind 1 + 5 % 3 = 3, power 1 + 2 % 2 = 1 and db true. Because the two precisions
      // alternate with i, the parity of the start decides which of them gets det in this run.
      groups.push_back(
          gradient_group(d, n, prec, i % 2 == 0, 1 + i % 3, 1 + (i / 2) % 2, (i / 4) % 2 == 1));
      ++i;
    }
  }
  return groups;
}

std::vector<GeneratedKernel> cqt_compile_table(const Backend& d) {
  std::vector<GeneratedKernel> ks;
  // Each kernel in both precisions and with half storage; every output kind in double and in
  // float with half output.
  for (Precision p : {kD, kF}) {
    // Double is paired with double storage and float with half storage.
    const Precision f = p == kD ? kD : kH;
    ks.push_back(gen_hbdec_kernel(p, f, d));
    ks.push_back(gen_cqtpad_kernel(p, f, d));
    ks.push_back(gen_chroma_kernel(p, 12, f, d));
    for (int kind = 0; kind < 4; ++kind)
      ks.push_back(gen_cqtred_kernel(p, static_cast<OutputKind>(kind), f, d));
  }
  // The loop gives float compute half storage alone, so these two entries add full float storage
  // for the complex and dB kinds.
  ks.push_back(gen_cqtred_kernel(kF, OutputKind::kComplex, kF, d));
  ks.push_back(gen_cqtred_kernel(kF, OutputKind::kDb, kF, d));
  return ks;
}

// Output kinds 0 to 3 each get their own kernel, followed by four kernels that do not depend on
// the kind: 2 * (4 + 4) = 16 in total.
std::vector<GeneratedKernel> cqt_gradient_compile_table(const Backend& d) {
  std::vector<GeneratedKernel> all;
  for (Precision p : {kD, kF}) {
    for (int kind = 0; kind < 4; ++kind)
      all.push_back(gen_cqtgc_kernel(p, static_cast<OutputKind>(kind), d));
    all.push_back(gen_cqtradj_kernel(p, d));
    all.push_back(gen_hbadj_kernel(p, d));
    all.push_back(gen_cqtaddsl_kernel(p, d));
    all.push_back(gen_chradj_kernel(p, 12, d));
  }
  return all;
}

// Fills a plan by hand instead of asking a planner, so the core, thread count and twiddle source
// are exactly those requested. The caller must pass a consistent set, since nothing is checked or
// corrected here.
FramePlan cqtf_plan(Precision prec, int n_fft, int hop, int fpb, int ept, int tpf, FrameCore core,
                    bool global, Precision out, int frames) {
  FramePlan p;
  p.prec = p.in_prec = prec;
  p.out_prec = out;
  p.n_fft = n_fft;
  p.hop = hop;
  p.pad = 0;
  p.n_frames = frames;
  // This is the shortest signal that holds the requested frames without padding. Nine frames of
  // 1024 with hop 256 need 8 * 256 + 1024 = 3072 samples, and (3072 - 1024) / 256 + 1 gives 9
  // again.
  p.sig_len = (frames - 1) * hop + n_fft;
  p.fpb = fpb;
  p.ept = ept;
  p.tpf = tpf;
  p.core = core;
  p.window_mode = 4;
  p.shp_shift = 4;
  // Double turns this on even when the global flag is also set, so the two flags are not exclusive
  // in these plans.
  p.twiddles_staged = prec == kD;
  p.twiddles_global = global;
  return p;
}

// Each output kind appears in two plans. The hop is a quarter of n_fft, and the thread count is
// n_fft / (2 * ept): 1024 with ept 8 gives 64, and 4096 with ept 16 gives 128. Keep that relation
// when adding a row, because cqtf_plan copies the thread count as given.
std::vector<GeneratedKernel> cqtf_compile_table(const Backend& d) {
  const FrameCore ct = FrameCore::kCooleyTukey;
  return {
      gen_cqtf_kernel(cqtf_plan(kD, 1024, 256, 2, 8, 64, ct, false, kD, 9), OutputKind::kComplex,
                      d),
      gen_cqtf_kernel(cqtf_plan(kD, 2048, 512, 1, 8, 128, ct, true, kH, 9), OutputKind::kComplex,
                      d),
      gen_cqtf_kernel(cqtf_plan(kF, 512, 128, 8, 8, 32, FrameCore::kWarp, false, kF, 9),
                      OutputKind::kMagnitude, d),
      gen_cqtf_kernel(cqtf_plan(kF, 256, 64, 8, 8, 16, ct, false, kH, 9), OutputKind::kMagnitude,
                      d),
      gen_cqtf_kernel(cqtf_plan(kF, 2048, 512, 2, 16, 64, FrameCore::kEpt16, false, kH, 9),
                      OutputKind::kPower, d),
      gen_cqtf_kernel(cqtf_plan(kD, 64, 16, 8, 8, 4, ct, false, kD, 9), OutputKind::kPower, d),
      gen_cqtf_kernel(cqtf_plan(kF, 4096, 1024, 1, 16, 128, FrameCore::kEpt16, false, kF, 9),
                      OutputKind::kDb, d),
      gen_cqtf_kernel(cqtf_plan(kD, 256, 64, 8, 8, 16, ct, true, kH, 9), OutputKind::kDb, d),
  };
}

// Four kernels per precision, with no storage variant.
std::vector<GeneratedKernel> cg_compile_table(const Backend& d) {
  std::vector<GeneratedKernel> ks;
  for (Precision p : {kD, kF}) {
    ks.push_back(gen_vdot_kernel(p, d));
    ks.push_back(gen_cgalpha_kernel(p, d));
    ks.push_back(gen_cgbeta_kernel(p, d));
    ks.push_back(gen_vaxpby_kernel(p, d));
  }
  return ks;
}

// Two kernels per precision, float first.
std::vector<GeneratedKernel> icqt_compile_table(const Backend& d) {
  std::vector<GeneratedKernel> ks;
  for (Precision p : {kF, kD}) {
    ks.push_back(gen_icqtdual_kernel(p, d));
    ks.push_back(gen_icqtola_kernel(p, d));
  }
  return ks;
}

// Derives the frame count and lets the planner for the length choose the rest. Storage is then set
// to the compute precision, so a caller that wants other storage must change it afterwards, as
// stft_compile_grid does. core_req has an effect just for powers of two, because the other planner
// does not take it.
FramePlan stft_plan(Precision prec, int n_fft, int hop, int pad, int sig_len, int kind,
                    int core_req) {
  // The division drops a partial last frame. For n_fft 2048, hop 512, pad 1024 and 8192 samples
  // this is 8192 / 512 + 1 = 17. The hop must not be zero, and the padded signal should hold at
  // least one frame.
  const int frames = (sig_len + 2 * pad - n_fft) / hop + 1;
  // Subtracting one flips the lowest set bit and the zeros below it, so the AND is zero for a
  // single set bit: 16 & 15 is 0, while 12 & 11 is 8. Zero would also pass, so lengths must be
  // positive.
  const bool pow2 = (n_fft & (n_fft - 1)) == 0;
  FramePlan p =
      pow2 ? make_pow2_frame_plan(prec, n_fft, hop, pad, sig_len, frames, 0, 0, kind, 1e-10, 0,
                                  core_req, prec, 0)
           : make_ept_frame_plan(prec, n_fft, hop, pad, sig_len, frames, kind, 1e-10, prec, 0, 0);
  p.in_prec = p.out_prec = prec;
  return p;
}

namespace {

// Shared by mel_plan and mel_compile_kernel, which must split lengths the same way so that a plan
// reaches the generator for its kind. The argument must be positive, since zero also returns true.
bool pow2(int n) {
  return (n & (n - 1)) == 0;
}

}  // namespace

// Plans the frames as stft_plan does, then adds the mel settings and lowers the frames per block
// until the shared memory fits. Unlike stft_plan it leaves the storage precisions as the planner
// set them, and mel_compile_grid overwrites them.
FramePlan mel_plan(Precision prec, int n_fft, int hop, int pad, int sig_len, int n_mels, int power,
                   int kind, int n_cep, int core_req) {
  const int frames = (sig_len + 2 * pad - n_fft) / hop + 1;
  FramePlan p = pow2(n_fft) ? make_pow2_frame_plan(prec, n_fft, hop, pad, sig_len, frames, 0, 0,
                                                   kind, 1e-10, 0, core_req, prec, 0)
                            : make_ept_frame_plan(prec, n_fft, hop, pad, sig_len, frames, kind,
                                                  1e-10, prec, 0, 0);
  // These fields are set before the loop so that mel_smem_bytes is called on a plan with its mel
  // settings in place.
  p.n_mels = n_mels;
  p.power = power;
  p.n_cep = n_cep;
  const int celem = complex_elem_bytes(prec);
  // A band value is one real scalar, half of a complex element, except that half precision counts
  // 4 bytes for it.
  const int value_bytes = prec == Precision::kHalf ? 4 : celem / 2;
  // Each frame of the block adds its band values to the shared memory of the transform: 20 bands
  // of 4 bytes cost 80 bytes per frame. The size is computed again after each step down. The loop
  // ends at 98304 bytes (96 KiB) or less, or at one frame even if that is still larger, and it
  // leaves plans of other lengths alone.
  while (pow2(n_fft) && p.fpb > 1 &&
         p.mel_smem_bytes(false, celem) + p.fpb * n_mels * value_bytes > 98304)
    --p.fpb;
  return p;
}

// Each length is planned in float, float over half storage, and double, with the output kind,
// window mode and fused feature rotated instead of multiplied out. Three hand-picked plans follow
// for paths that the rotation does not ask for.
std::vector<FramePlan> stft_compile_grid() {
  std::vector<FramePlan> grid;
  int kind = 0;
  for (const int n : {2, 4, 16, 64, 256, 512, 1024, 2048, 8192, 12, 15, 30, 34, 45, 63, 400}) {
    for (const Precision p : {Precision::kFloat, Precision::kDouble}) {
      for (const bool half_storage : {false, true}) {
        if (half_storage && p == Precision::kDouble) continue;
        // A quarter of length 2 would be a zero hop, hence the floor of 1 for short lengths. The
        // kind advances before the four-step check below, so a dropped plan still uses up its turn
        // and later plans keep their kinds.
        FramePlan plan = stft_plan(p, n, n > 3 ? n / 4 : 1, n / 2, 8 * n, kind++ % 4);
        if (plan.core == FrameCore::kFourStep) continue;
        // The compute precision stays float here; just the storage on both sides becomes half.
        if (half_storage) plan.in_prec = plan.out_prec = Precision::kHalf;
        // Double keeps mode 0, while float takes it from the length: 512 gives 2, 1024 gives 4 and
        // 400 gives 0.
        plan.window_mode = p == Precision::kDouble ? 0 : (n % 5);
        // Power-of-two plans also cycle through the fused features (-1 plain, 0 .. 4).
        if ((n & (n - 1)) == 0 && n >= 16) {
          // The grid size before the push serves as the counter, so plans of other lengths also
          // move it on. With 8 plans stored, the feature is 8 % 6 - 1 = 1. The cast comes before
          // the subtraction so that -1 is formed in signed arithmetic.
          plan.feature = static_cast<int>(grid.size() % 6) - 1;
          plan.n_bands = 3;
          plan.contrast_scratch = 2 * n;
        }
        grid.push_back(plan);
      }
    }
  }
  // Both cores requested for float 2048, the half compute of paired half storage, and an odd
  // hop that turns the vector path off.
  grid.push_back(stft_plan(Precision::kFloat, 2048, 512, 1024, 8192, 0, 1));
  FramePlan paired = stft_plan(Precision::kHalf, 256, 64, 128, 2048, 0);
  grid.push_back(paired);
  grid.push_back(stft_plan(Precision::kFloat, 512, 127, 255, 4096, 2));
  return grid;
}

// Each row fixes one combination of precision, length and output options, and all rows share 20
// bands, a pad of half the length and a signal of eight lengths. The trailing notes name the path
// that a row is there to reach.
std::vector<FramePlan> mel_compile_grid() {
  struct Point {
    Precision prec, storage;
    int n_fft, hop, power, kind, n_cep, window_mode, core_req;
  };
  // clang-format off
  const Point points[] = {
      // compute, storage, n_fft, hop, power, kind, coefficients, window mode, core request
      {Precision::kFloat, Precision::kHalf, 2, 1, 2, 0, 0, 1, 0},
      {Precision::kDouble, Precision::kDouble, 4, 1, 1, 1, 0, 0, 0},
      {Precision::kFloat, Precision::kFloat, 64, 16, 1, 2, 13, 2, 0},
      {Precision::kDouble, Precision::kDouble, 256, 64, 2, 3, 13, 0, 0},       // staged twiddles
      {Precision::kFloat, Precision::kHalf, 512, 128, 2, 3, 20, 1, 0},         // warp
      {Precision::kFloat, Precision::kFloat, 512, 127, 2, 2, 0, 2, 0},         // no vector path
      {Precision::kFloat, Precision::kFloat, 1024, 256, 1, 1, 0, 3, 0},
      {Precision::kFloat, Precision::kFloat, 2048, 512, 2, 3, 20, 4, 0},       // ept16
      {Precision::kFloat, Precision::kHalf, 2048, 512, 1, 0, 0, 0, 1},         // forced ct
      {Precision::kDouble, Precision::kDouble, 8192, 2048, 2, 2, 0, 0, 0},     // global twiddles
      {Precision::kHalf, Precision::kHalf, 256, 64, 1, 1, 13, 0, 0},           // half arithmetic
      {Precision::kFloat, Precision::kHalf, 12, 3, 2, 3, 0, 1, 0},             // mixed
      {Precision::kDouble, Precision::kDouble, 34, 8, 1, 1, 0, 0, 0},          // Rader 17
      {Precision::kFloat, Precision::kFloat, 400, 100, 2, 0, 0, 3, 0},
      {Precision::kDouble, Precision::kDouble, 15, 4, 2, 3, 0, 0, 0},          // frame pair
      {Precision::kFloat, Precision::kHalf, 63, 16, 1, 2, 0, 2, 0},
  };
  // clang-format on
  std::vector<FramePlan> grid;
  // The rows are planned in order and the grid keeps their positions. The adjustment after the
  // loop picks index 5, the length 512 row with hop 127, so a row inserted before it would move
  // the double output to another plan.
  for (const Point& q : points) {
    grid.push_back(mel_plan(q.prec, q.n_fft, q.hop, q.n_fft / 2, 8 * q.n_fft, 20, q.power, q.kind,
                            q.n_cep, q.core_req));
    // mel_plan has no storage argument, so storage is applied to the stored plan. This comes after
    // the frames per block were settled, which therefore rests on the compute precision passed in.
    grid.back().in_prec = grid.back().out_prec = q.storage;
    grid.back().window_mode = q.window_mode;
  }
  // Float arithmetic writing double bands.
  grid[5].out_prec = Precision::kDouble;
  return grid;
}

// The choice repeats the test that mel_plan used to select the planner, so the plan and the
// generator match.
GeneratedKernel mel_compile_kernel(const FramePlan& plan, const Backend& d) {
  return pow2(plan.n_fft) ? gen_mel_kernel(plan, d) : gen_mel_mixed_kernel(plan, d);
}

// Six combinations stand in for the full product. The flags after the precision are io_full,
// inverse, split, half_shared and windows. In these rows windows is set just where split is off,
// and half_shared just where split is on.
std::vector<RegisterFftVariant> register_fft_variants() {
  return {
      {"double forward split", Precision::kDouble, true, false, true, false, false},
      {"float inverse split", Precision::kFloat, true, true, true, false, false},
      {"half storage forward, half area", Precision::kFloat, false, false, true, true, false},
      {"double inverse, windows", Precision::kDouble, true, true, false, false, true},
      {"float forward, one window", Precision::kFloat, true, false, false, false, false},
      {"half storage inverse, windows", Precision::kFloat, false, true, false, false, true},
  };
}

// A candidate is the length, its radices and ept. The radices multiply to the length, and ept is
// divisible by each radix and divides the length: 144 is 4 * 4 * 9 with ept 36, which leaves 144 /
// 36 = 4 threads. New rows must keep this, because window_of divides by that thread count.
std::vector<RegisterFftClass> register_fft_classes() {
  return {
      {"lengths 1 to 3", {{1, {1}, 1}, {2, {2}, 2}, {3, {3}, 3}}},
      {"powers of two",
       {{8, {2, 4}, 4},
        {32, {4, 8}, 8},
        {128, {8, 16}, 16},
        {512, {8, 8, 8}, 8},
        {1024, {16, 16, 4}, 16},
        {2048, {16, 16, 8}, 16},
        {4096, {16, 16, 16}, 16}}},
      {"odd 7-smooth",
       {{105, {7, 5, 3}, 105}, {45, {5, 9}, 45}, {63, {7, 9}, 63}, {81, {3, 3, 3, 3}, 9}}},
      {"even 7-smooth", {{120, {2, 3, 4, 5}, 60}, {144, {4, 4, 9}, 36}, {48, {4, 4, 3}, 12}}},
      {"with 25", {{100, {25, 4}, 100}, {50, {2, 25}, 50}, {75, {3, 25}, 75}}},
      {"Rader", {{17, {17}, 17}, {34, {2, 17}, 34}, {76, {4, 19}, 76}, {46, {2, 23}, 46}}},
      {"not divisible by 4",
       {{6, {6}, 6}, {18, {6, 3}, 6}, {30, {3, 5, 2}, 30}, {90, {9, 10}, 90}}},
  };
}

namespace {

// The window count: the smallest C >= 2 whose window T divides, else 1.
int window_of(const RegisterFftCandidate& c) {
  // The result is the window length, not the count. For 128 with ept 16 there are 8 threads and
  // count 2 gives 64; for 81 with ept 9 there are 9 threads, 2 does not divide 81, and count 3
  // gives 27. An ept of 2 or more that divides n ends the search by count = ept at the latest, so
  // in these tables the final return serves length 1.
  const int threads = c.n / c.ept;
  for (int count = 2; count <= c.n; ++count) {
    if (c.n % count == 0 && (c.n / count) % threads == 0) return c.n / count;
  }
  return c.n;
}

}  // namespace

// Joins what depends on the length (n, radices, ept) with what depends on the variant (precision,
// storage, direction, memory layout). A window of 0 stands for a variant without windows, so
// window_of is called just for those that use them.
codegen::RegisterFftShape register_fft_shape(const RegisterFftCandidate& c,
                                             const RegisterFftVariant& v, int rows) {
  codegen::RegisterFftShape s;
  s.n = c.n;
  s.radices = c.radices;
  s.precision = v.p;
  s.ept = c.ept;
  s.io_full = v.io_full;
  s.inverse = v.inverse;
  s.split = v.split;
  s.half_shared = v.half_shared;
  s.window = v.windows ? window_of(c) : 0;
  s.rows = rows;
  return s;
}

// The last flag is io_full, and float appears with it on and off. Direction is not part of the
// variant, because every_compile_table generates both directions from one shape.
std::vector<RealRegisterFftVariant> real_register_fft_variants() {
  return {
      {"double", Precision::kDouble, true},
      {"float", Precision::kFloat, true},
      {"half storage", Precision::kFloat, false},
  };
}

// Real lengths N: 2n in one row, n in two rows.
std::vector<RealRegisterFftClass> real_register_fft_classes() {
  // The last flag is two_rows, so the same complex length can serve two real lengths: 15 with the
  // flag stands for real length 15, and 15 without it for 30. Odd real lengths need the flag,
  // since one row gives an even length.
  return {
      {"lengths 1 to 3", {{1, {1}, 1, true}, {1, {1}, 1, false}, {3, {3}, 3, true}}},
      {"powers of two",
       {{2, {2}, 2, false},
        {64, {8, 8}, 8, false},
        {512, {8, 8, 8}, 8, false},
        {2048, {16, 16, 8}, 16, false}}},
      {"odd 7-smooth",
       {{15, {3, 5}, 15, true}, {105, {7, 5, 3}, 105, true}, {63, {7, 9}, 63, true}}},
      {"even 7-smooth",
       {{15, {3, 5}, 15, false}, {18, {6, 3}, 6, false}, {60, {4, 3, 5}, 60, false}}},
      {"with 25", {{25, {25}, 25, true}, {50, {2, 25}, 50, false}, {75, {3, 25}, 75, true}}},
      {"Rader", {{17, {17}, 17, true}, {17, {17}, 17, false}, {38, {2, 19}, 38, false}}},
  };
}

// The second value is the square or cube root of the length: 121 is 11 * 11 and 1331 is 11 * 11 *
// 11. every_compile_table relies on this, as it treats a length that is not the square as a cube.
// The last value is the number of rows per block.
std::vector<LaneFftLength> lane_fft_lengths() {
  return {
      {64, 8, Precision::kFloat, 4},     {64, 8, Precision::kDouble, 4},
      {121, 11, Precision::kFloat, 4},   {121, 11, Precision::kDouble, 8},
      {169, 13, Precision::kDouble, 12}, {256, 16, Precision::kFloat, 4},
      {256, 16, Precision::kDouble, 4},  {343, 7, Precision::kDouble, 6},
      {1331, 11, Precision::kDouble, 2},
  };
}

// Lengths 1 to 3 each appear in both directions, and the three storage pairs are spread over the
// rows. The last two values are compute and storage precision.
std::vector<RfftTinyCase> rfft_tiny_cases() {
  return {
      {1, false, Precision::kDouble, Precision::kDouble},
      {1, true, Precision::kFloat, Precision::kHalf},
      {2, false, Precision::kFloat, Precision::kFloat},
      {2, true, Precision::kDouble, Precision::kDouble},
      {3, false, Precision::kFloat, Precision::kHalf},
      {3, true, Precision::kFloat, Precision::kFloat},
      {3, true, Precision::kDouble, Precision::kDouble},
  };
}

// The counter i starts at the seed and runs on through the register, real register and lane tables
// without a reset. Adding a candidate to an earlier table therefore shifts the variants of the
// later ones. Consecutive seeds move each candidate to its next variant, so six seeds in a row
// take a register candidate through the six variants.
std::vector<KernelFamily> every_compile_table(const Backend& d, std::uint32_t seed) {
  std::vector<KernelFamily> families;
  // Wraps a plain list as a family with a single group of the same name. The group precision is kD
  // for each of these families, whatever its kernels compute in, so it does not describe them.
  auto flat = [&](const char* name, std::vector<GeneratedKernel> ks) {
    families.push_back({name, {{name, kD, std::move(ks)}}});
  };
  flat("conv", conv_compile_table(d));
  flat("lfilter", lfilter_compile_table(d));
  flat("cepstra", cepstra_compile_table(d));
  flat("spectral", spectral_compile_table(d));
  flat("contrast", contrast_compile_table(d));
  flat("db", db_compile_table(d));
  flat("griffinlim", griffinlim_compile_table(d));
  flat("frame features", frame_feature_compile_table(d));
  flat("cqt", cqt_compile_table(d));
  flat("cqt gradient", cqt_gradient_compile_table(d));
  flat("cqtf", cqtf_compile_table(d));
  flat("cg", cg_compile_table(d));
  flat("icqt", icqt_compile_table(d));
  std::vector<GeneratedKernel> stft, mel;
  for (const FramePlan& plan : stft_compile_grid()) stft.push_back(gen_stft_kernel(plan, d));
  for (const FramePlan& plan : mel_compile_grid()) mel.push_back(mel_compile_kernel(plan, d));
  flat("stft", std::move(stft));
  flat("mel", std::move(mel));
  std::vector<GeneratedKernel> reg;
  const std::vector<RegisterFftVariant> variants = register_fft_variants();
  std::size_t i = seed;
  for (const RegisterFftClass& cls : register_fft_classes()) {
    for (const RegisterFftCandidate& c : cls.candidates) {
      const RegisterFftVariant& v = variants[i % variants.size()];
      // Rows switch between 1 and 2 after seven steps while the variants repeat after six, so the
      // pairing drifts. With seed 0, i = 12 is length 63 with variant 0 and 1 + 1 % 2 = 2 rows.
      reg.push_back(gen_fft_register_kernel(register_fft_shape(c, v, 1 + (i / 7) % 2), d));
      ++i;
    }
  }
  flat("register fft", std::move(reg));
  std::vector<GeneratedKernel> real_reg;
  const std::vector<RealRegisterFftVariant> real_variants = real_register_fft_variants();
  for (const RealRegisterFftClass& cls : real_register_fft_classes()) {
    for (const RealRegisterFftCandidate& c : cls.candidates) {
      const RealRegisterFftVariant& v = real_variants[i % real_variants.size()];
      codegen::RealRegisterFftShape s;
      s.n = c.n;
      s.radices = c.radices;
      s.precision = v.p;
      s.ept = c.ept;
      s.two_rows = c.two_rows;
      // The row count changes once the three variants have been passed. With seed 0 this table
      // starts at i = 28, after the 28 register candidates, which gives variant 1 and 1 + 9 % 2 =
      // 2 rows.
      s.rows = 1 + static_cast<int>((i / 3) % 2);
      s.io_full = v.io_full;
      // One shape serves both directions, so the counter moves once per candidate and the pair
      // shares its precision, storage and rows.
      real_reg.push_back(gen_rfft_register_kernel(s, d));
      real_reg.push_back(gen_irfft_register_kernel(s, d));
      ++i;
    }
  }
  flat("real register fft", std::move(real_reg));
  std::vector<GeneratedKernel> lane;
  for (const LaneFftLength& l : lane_fft_lengths()) {
    codegen::LaneFftShape s;
    s.n = l.n;
    s.e = l.e;
    s.precision = l.p;
    // Direction follows the lowest bit of i and storage the next one, so four consecutive lengths,
    // or four consecutive seeds for one length, cover the four combinations.
    s.inverse = i % 2 == 1;
    s.rows_per_block = l.rpb;
    s.io_full = (i / 2) % 2 == 0;
    // The two-stage generator takes squares such as 11 * 11 = 121. For 343 with e = 7 the product
    // is 49, so it goes to the three-stage one.
    lane.push_back(s.e * s.e == s.n ? gen_fft_ept2_kernel(s, d) : gen_fft_ept3_kernel(s, d));
    ++i;
  }
  flat("lane fft", std::move(lane));
  std::vector<GeneratedKernel> tiny;
  for (const RfftTinyCase& c : rfft_tiny_cases()) {
    tiny.push_back(gen_rfft_tiny_kernel(c.n, c.inverse, c.prec, c.io, d));
  }
  flat("tiny rfft", std::move(tiny));
  // This family skips the wrapper because its table already returns labelled groups, each of one
  // precision. It gets the seed itself rather than i, so its choices do not depend on the sizes of
  // the FFT tables.
  families.push_back({"gradient", gradient_compile_table(d, seed)});
  return families;
}

}  // namespace wispen::test
