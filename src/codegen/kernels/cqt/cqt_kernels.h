// The element-wise kernels of the forward constant-Q transform and of chroma.
//
// The transform runs level by level: level 0 is the input signal, level L + 1 is level L
// decimated by two with `wispen_hbdec` (a 65-tap half-band filter centred on every even input
// sample, zero outside the row), so a level of n samples gives (n + 1)/2. Every octave of a plan
// pads its level by n_fft/2 zeros on each side (`wispen_cqtpad` when the level is stored in half
// precision), takes the unwindowed spectra of its frames and reduces them with its kernel rows
// (`wispen_cqtred`); chroma folds the magnitudes into pitch classes (`wispen_chroma`).
//
// Layouts: spectra S (batch, nfl, nb) of `cplx`, nb = n_fft/2 + 1; kernel rows br, bi (rows, nb)
// of T with the nonzero span [blo[k], bhi[k]] of each row (blo = nb, bhi = -1 for a zero row);
// CQT output (batch, n_bins, nf); chroma classes one int per bin, output (batch, n_chroma, nf).
//
// Every kernel takes its element index as blockIdx.x * 256 + threadIdx.x and its row from the
// block index along y: blocks of exactly 256 threads, no shared memory. The grid (x from the
// element count, y the rows) is the driver's: the contract carries entry, block and parameter
// order. Texts compute in float or double (a half compute precision throws
// std::invalid_argument); a storage flag of Precision::kHalf stores that one array in half
// precision, any other flag in the compute precision. Class indices, kernel spans and on <=
// (n + 1)/2 are the callers' to check.
#pragma once

#include <string>

#include "codegen/backend.h"
#include "codegen/kernel_body.h"
#include "codegen/kernels/frame_plan.h"
#include "codegen/kernels/kernel_contract.h"
#include "common/modes/output_kind.h"
#include "common/modes/precision.h"

namespace wispen::codegen {

// Threads of every constant-Q element-wise block.
inline constexpr unsigned kCqtBlock = 256;

// The storage precision a flag selects: half for kHalf, otherwise the compute precision.
Precision cqt_storage(Precision prec, Precision flag);

// wispen_hbdec(x, out, taps, n, on): out[j] = taps[32]·x[2j] + Σ_{t odd} taps[t]·x[2j + t - 32].
// Grid x = ceil(on / 256), y = signal rows. Key "cqt_hbdec_<prec>_<input storage>".
GeneratedKernel gen_hbdec_kernel(Precision prec, Precision in_flag, const Backend& dialect);

// wispen_cqtpad(x, out, n, plen, pad): out[row·plen + pad + j] = x[row·n + j] converted to T;
// the pad regions are left as they were. Grid x = ceil(n / 256), y = rows.
// Key "cqt_pad_<prec>_<input storage>".
GeneratedKernel gen_cqtpad_kernel(Precision prec, Precision in_flag, const Backend& dialect);

// wispen_cqtred(S, out, br, bi, nfl, nb, rows, nf, n_bins, row_lo, eps, blo, bhi): bin row_lo + k
// of frame t is Σ_i (br + i·bi)[k][i]·S[t][i] stored as complex, magnitude, power or
// 10·log10(power + eps). Grid x = ceil(rows·nf / 256), y = batch; nf <= nfl.
// Key "cqt_red_<prec>_<kind>_<output storage>".
GeneratedKernel gen_cqtred_kernel(Precision prec, OutputKind kind, Precision out_flag,
                                  const Backend& dialect);

// wispen_chroma(mag, out, cls, n_bins, nf): the class sums of every frame divided by the largest
// one (at least 1e-30, so an all-zero frame stays zero). Grid x = ceil(nf / 256), y = batch.
// n_chroma below 1 throws std::invalid_argument. Key "chroma_<prec>_<n_chroma>_<output storage>".
GeneratedKernel gen_chroma_kernel(Precision prec, int n_chroma, Precision out_flag,
                                  const Backend& dialect);

// wispen_cqtf(y, out, tw, br, bi, blo, bhi, NFRAMES, SIG_LEN, rows, n_bins, row_lo, nf, eps):
// the fused route of one octave. Frame t of row b is y[b·SIG_LEN + t·hop ...] (n_fft samples, no
// window); its real spectrum stays in shared memory and kernel row k gives bin row_lo + k of
// frame t in the output kind, for t < NFRAMES. Blocks of F·TPF threads (F frames of TPF),
// grid x = ceil(NFRAMES / F) (the contract's blocks_per_row from plan.n_frames), y = batch; the
// contract's shared bytes are (TWN + F·(PB + NB))·sizeof(cplx). The plan: a power-of-two n_fft,
// the cooley_tukey, warp or ept16 core, pad 0, window mode 4, SHP shift 4, input in the compute
// precision, twiddles staged for double (from global memory when plan.twiddles_global) and
// formed in the kernel for float; others throw std::invalid_argument. NFRAMES <= nf and
// (NFRAMES - 1)·hop + n_fft <= SIG_LEN are the launcher's to keep.
GeneratedKernel gen_cqtf_kernel(const FramePlan& plan, OutputKind kind, const Backend& dialect);
// Its key without generating the text: "raw_cqtf_<n_fft>_<hop>_<prec>_<kind>_<output storage>_
// <F>_<EPT>_<TPF>_<core>", then "_g" for global twiddles.
std::string cqtf_kernel_key(const FramePlan& plan, OutputKind kind);

// The unconjugated dot product re + i·im of kernel row k with frame t of item `batch` of S, over
// the row's nonzero span in increasing bin order (reads S, br, bi, blo, bhi, nfl, nb).
void emit_cqt_bin_dot(KernelBody& body, const std::string& t);
// The class sums `acc[NCHROMA]` of frame t of item `batch` and their peak `peak` (at least
// 1e-30), bins added in increasing order (reads mag, cls, n_bins, nf).
void emit_chroma_fold(KernelBody& body, const std::string& t);

}  // namespace wispen::codegen
