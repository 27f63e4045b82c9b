// The compile tables of the kernel generators: the generator inputs whose texts the compile tests
// check, written once and read by the NVRTC tests (through the CUDA dialect) and the hipRTC tests
// (through the HIP dialect), so both compilers see the same grid of shapes and precisions.
// Every table lists each of its generators at least once; its first entries (the first group
// for the grouped tables) hold one text of every generator of the family.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codegen/backend.h"
#include "codegen/kernels/fft_radix_plan.h"
#include "codegen/kernels/frame_plan.h"
#include "codegen/kernels/kernel_contract.h"
#include "codegen/kernels/lane_fft_shape.h"
#include "codegen/kernels/real_register_fft_shape.h"
#include "codegen/kernels/register_fft_kernel.h"
#include "common/modes/precision.h"

namespace wispen::test {

// Kernels that all compute in `prec`, compiled as one program by the tests that bundle them.
struct KernelGroup {
  std::string what;
  Precision prec;
  std::vector<codegen::GeneratedKernel> kernels;
};

// A family's table as the compile tests read it: its name and its kernels in groups (a flat
// table is a single group of mixed precisions; its `prec` is unused).
struct KernelFamily {
  std::string name;
  std::vector<KernelGroup> groups;
};

// Convolution: every stage of the direct and FFT routes, three precision pairs.
std::vector<codegen::GeneratedKernel> conv_compile_table(const codegen::Backend& d);
// Linear filter: pack then filter text per case (orders 1, 2, 4, 8; numerators 1, 3, 9; 32 and
// 256 threads; both precisions).
std::vector<codegen::GeneratedKernel> lfilter_compile_table(const codegen::Backend& d);
// Cepstra: each precision, storage, top_db flag and mode.
std::vector<codegen::GeneratedKernel> cepstra_compile_table(const codegen::Backend& d);
// Spectral statistics and their adjoints.
std::vector<codegen::GeneratedKernel> spectral_compile_table(const codegen::Backend& d);
// Spectral contrast and its adjoints.
std::vector<codegen::GeneratedKernel> contrast_compile_table(const codegen::Backend& d);
// Decibel forward, adjoint and inverse.
std::vector<codegen::GeneratedKernel> db_compile_table(const codegen::Backend& d);
// Griffin-Lim steps.
std::vector<codegen::GeneratedKernel> griffinlim_compile_table(const codegen::Backend& d);
// Frame features (rms, onset, tonnetz) and their adjoints.
std::vector<codegen::GeneratedKernel> frame_feature_compile_table(const codegen::Backend& d);
// Gradients: one group holds one text of every gradient generator; float and double, a frame
// length from each class of the thread-count rule (at most 32, between 32 and 256, at least 256)
// and a Rader length, modes spread over the groups. `seed` picks the length of each class.
std::vector<KernelGroup> gradient_compile_table(const codegen::Backend& d, std::uint32_t seed);

// Constant-Q: band decimation, padding, chroma and every reduction kind, both precisions and
// half storage.
std::vector<codegen::GeneratedKernel> cqt_compile_table(const codegen::Backend& d);
// Constant-Q gradients: every kind of each gradient generator, both precisions.
std::vector<codegen::GeneratedKernel> cqt_gradient_compile_table(const codegen::Backend& d);
// The framed constant-Q kernel: every core and twiddle mode, every output kind with half and
// with full output.
std::vector<codegen::GeneratedKernel> cqtf_compile_table(const codegen::Backend& d);
// Conjugate-gradient steps, double then float (vdot first in each).
std::vector<codegen::GeneratedKernel> cg_compile_table(const codegen::Backend& d);
// Inverse constant-Q dual frames and overlap-add, float then double (dual first in each).
std::vector<codegen::GeneratedKernel> icqt_compile_table(const codegen::Backend& d);

// A framed forward transform's plan as the drivers form it: the planner's choice for the length,
// then the caller's storage, window mode and output kind.
FramePlan stft_plan(Precision prec, int n_fft, int hop, int pad, int sig_len, int kind,
                    int core_req = 0);
// A mel plan as the drivers form it: the planner's choice for the length, the caller's bands,
// power, output kind and storage, frames per block lowered until the shared bytes fit.
FramePlan mel_plan(Precision prec, int n_fft, int hop, int pad, int sig_len, int n_mels, int power,
                   int kind, int n_cep = 0, int core_req = 0);
// A plan as the CQT frame launcher makes it: unpadded, unwindowed frames, SHP shift 4, staged
// twiddles for double only.
FramePlan cqtf_plan(Precision prec, int n_fft, int hop, int fpb, int ept, int tpf, FrameCore core,
                    bool global, Precision out, int frames);

// The framed forward transform's plan grid: lengths of every class (powers of two, mixed,
// Rader), both precisions and half storage, every output kind, window modes and fused features,
// both cores requested, paired half storage, an odd hop without the vector path.
std::vector<FramePlan> stft_compile_grid();
// The mel (and cepstra) kernel's plan grid: every core, output kind, twiddle mode, storage,
// coefficient count, the frame pair and the mixed lengths.
std::vector<FramePlan> mel_compile_grid();
// The mel kernel text of `plan`: the power-of-two or the mixed-length generator.
codegen::GeneratedKernel mel_compile_kernel(const FramePlan& plan, const codegen::Backend& d);

// The register FFT kernel: its variants (precision, storage, direction, exchange) and its
// shape classes of candidates (n, radices, ept); a run takes one candidate of every class.
struct RegisterFftVariant {
  const char* name;
  Precision p;
  bool io_full, inverse, split, half_shared;
  bool windows;  // window exchange in several windows where T allows
};
struct RegisterFftCandidate {
  int n;
  RadixList radices;
  int ept;
};
struct RegisterFftClass {
  const char* name;
  std::vector<RegisterFftCandidate> candidates;
};
std::vector<RegisterFftVariant> register_fft_variants();
std::vector<RegisterFftClass> register_fft_classes();
// The shape of candidate `c` in variant `v` with `rows` rows per block.
codegen::RegisterFftShape register_fft_shape(const RegisterFftCandidate& c,
                                             const RegisterFftVariant& v, int rows);

// The real register FFT kernels (forward and inverse): storage variants and shape classes of
// candidates (complex length n, radices, ept, two rows); real lengths N: 2n in one row, n in two.
struct RealRegisterFftVariant {
  const char* name;
  Precision p;
  bool io_full;
};
struct RealRegisterFftCandidate {
  int n;
  RadixList radices;
  int ept;
  bool two_rows;
};
struct RealRegisterFftClass {
  const char* name;
  std::vector<RealRegisterFftCandidate> candidates;
};
std::vector<RealRegisterFftVariant> real_register_fft_variants();
std::vector<RealRegisterFftClass> real_register_fft_classes();

// The lane FFT kernels (n = e² through the two-stage kernel, n = e³ through the three-stage one):
// lengths, precisions and rows per block; a run spreads direction and storage over them.
struct LaneFftLength {
  int n, e;
  Precision p;
  int rpb;
};
std::vector<LaneFftLength> lane_fft_lengths();

// The tiny real FFT kernel (n 1 to 3): direction, arithmetic and storage.
struct RfftTinyCase {
  int n;
  bool inverse;
  Precision prec, io;
};
std::vector<RfftTinyCase> rfft_tiny_cases();

// Every table above, by family; `seed` also spreads the register FFT variants over the
// candidates (every candidate of every class is in it).
std::vector<KernelFamily> every_compile_table(const codegen::Backend& d, std::uint32_t seed);

}  // namespace wispen::test
