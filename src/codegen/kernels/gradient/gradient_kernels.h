// The gradient (adjoint) kernels of the framed transforms: what carries a gradient backwards
// through the STFT, its magnitude, power and dB views, the mel spectrogram and the inverse STFT.
//
// Fused kernels (one block of TPF = min(max(n, 32), 256) threads per (frame, batch item), the
// frame's n-point FFT in shared memory): `stft_adjoint`, `stft_adjoint_mode` and `mel_adjoint`
// write the padded-domain gradient `graw` of one frame each, `istft_adjoint` the half-spectrum
// gradient of one frame. The padded-domain gradient has two layouts chosen by the plan's
// `deterministic`: accumulated (batch b owns out_len = (NF - 1)·hop + n values, frame t adds at
// t·hop + j by atomic additions into a zeroed array) or per frame (row b·NF + t of n values, plain
// stores, summed in frame order later, so repeated runs give identical bytes).
//
// Element-wise kernels (no shared memory): `istft_adjoint_pre` divides the incoming signal
// gradient by the window-square envelope and undoes the centre crop; `stft_adjoint_crop` folds
// either layout of `graw` back onto the signal, summing the (up to three) padded positions whose
// reflect index is each sample.
//
// Staged kernels, the routes that run the batched FFT between kernels when one frame's FFT does
// not fit a block (or needs Bluestein's algorithm): rows r = b·NF + t, each kernel but
// `wispen_gwreal` takes `row0` so more than 65535 rows go in several launches.
//
// Every generator returns the text, its launch contract and its cache key (the family prefix
// and every input that changes the text). Texts compute in float or double (a half plan throws
// std::invalid_argument); double kernels read their FFT twiddles from the table `twg` (2n
// entries exp(-2πi·m/(2n)), then the Rader tables of a prime factor above 13), float kernels
// form them in registers and never read `twg`. Shapes, table contents and shared-memory fit are
// the drivers' to check; beyond that the generators check nothing, except that the fused kernels
// refuse (std::invalid_argument) a length whose Rader stage needs more than 256 threads.
#pragma once

#include <string>

#include "codegen/backend.h"
#include "codegen/kernels/frame_plan.h"
#include "codegen/kernels/kernel_contract.h"
#include "common/modes/output_kind.h"
#include "common/modes/precision.h"

namespace wispen::codegen {

// --- fused per-frame kernels (plan fields read: prec, n_fft, hop, window_mode, deterministic;
// the mode and mel kernels also pad, output_kind, eps; mel n_mels and power) ---

// stft_adjoint(gX, graw, win, twg, NF, out_len, sb, sk, st): frame t of item b adds
// w[j]·Re Σ_{k<NB} G[k] e^{+2πijk/n}, G read at b·sb + t·st + k·sk. Grid x = frames, y = items;
// shared (n + r)·complex bytes. Key "adj_stft_".
GeneratedKernel gen_stft_adjoint_kernel(const FramePlan& plan, const Backend& dialect);

// stft_adjoint_mode(gS, y, graw, win, twg, NF, SIG_LEN, out_len, sb, sk, st): recomputes the
// frame's spectrum X from the signal and applies the output kind's chain rule (magnitude g/|X|,
// 0 at |X| <= 1e-12; power 2g; dB (20/ln 10)·g/(|X|² + EPS)) before the same inverse path.
// Output kinds 1 to 3 only (std::invalid_argument otherwise). Shared (n + r + NB)·complex
// bytes. Key "adj_stft_mode_".
GeneratedKernel gen_stft_adjoint_mode_kernel(const FramePlan& plan, const Backend& dialect);

// mel_adjoint(gM, y, graw, win, fb_lo, fb_off, fb_w, bin_b0, bin_b1, bin_w0, bin_w1, twg, NF,
// SIG_LEN, out_len, sb, sk, st): the mel band gradient (through 10·log10(mel + EPS) for dB
// output, output_kind 3), the transposed filter bank (at most two bands per bin) and the
// spectrum derivative (X/|X| for power 1, else 2X). Shared (n + r + NB)·complex +
// n_mels·scalar bytes. Key "adj_mel_".
GeneratedKernel gen_mel_adjoint_kernel(const FramePlan& plan, const Backend& dialect);

// istft_adjoint(g, gZ, win, twg, NF, out_len): gZ[(b·NF + t)·NB + k] = s_k·FFT(g·w/n)[k] over
// frame t of the padded gradient g, s_k 2 for inner bins, real part only at bin 0 (and n/2 for
// even n). Shared (n + r)·complex bytes. Key "adj_istft_".
GeneratedKernel gen_istft_adjoint_kernel(const FramePlan& plan, const Backend& dialect);

// istft_adjoint_pre(gy, g, win, L, pad, NF, out_len): g[p] = gy[p - pad]/env(p) inside the
// signal where the window-square envelope exceeds 1e-8, else 0. One thread per padded position:
// grid x = ceil(out_len/256), y = items, 256 threads, no launch bounds. Key "ciapre_".
GeneratedKernel gen_istft_adjoint_pre_kernel(const FramePlan& plan, const Backend& dialect);

// stft_adjoint_crop(graw, gx, L, PAD, NF, out_len): gx[j] = Gp[PAD + j] + Gp[PAD - j] (1 <= j <=
// PAD) + Gp[2L - 2 + PAD - j] (when at least PAD + L and below out_len), Gp read from either
// layout (per frame: summed over the covering frames in increasing order). Grid x =
// ceil(L/256), y = items, 256 threads. Key "cgcrop_" (n and hop only for the per-frame layout).
GeneratedKernel gen_stft_adjoint_crop_kernel(const FramePlan& plan, const Backend& dialect);

// --- staged element-wise kernels (block tpf threads; row kernels: grid x = blocks_per_row,
// grid y = the rows of a chunk of at most 65535 starting at row0) ---

// wispen_gadjpack(gX, z, NF, sb, sk, st, row0): z[row·n + k] = conj(gX[bb, k, tt]) below NB, 0
// above. Key "cgadjpack_".
GeneratedKernel gen_gadjpack_kernel(int n, int tpf, Precision prec, const Backend& dialect);

// wispen_gchain(gS, X, z, NF, sb, sk, st, row0): the same rows of conj(c·X), c the output
// kind's factor (kinds 1 to 3; std::invalid_argument otherwise). EPS only for dB. Key
// "cgchain_".
GeneratedKernel gen_gchain_kernel(int n, int tpf, Precision prec, const Backend& dialect,
                                  OutputKind kind, double eps);

// wispen_gwreal(F, frames, win, NF): frames[(bb·NF + t)·n + j] = Re F · win[j]. Grid x = NF
// exactly (no frame guard), y = items. Key "cgwreal_".
GeneratedKernel gen_gwreal_kernel(int n, int tpf, Precision prec, const Backend& dialect);

// wispen_giadjgather(gpad, frames, win, NF, HOPv, out_len, row0): frame rows of gpad·win/n.
// Key "ciagather_".
GeneratedKernel gen_giadjgather_kernel(int n, int tpf, Precision prec, const Backend& dialect);

// wispen_giadjstore(spec, gZ, row0): the edge rule of the inverse real FFT on the NB bins of a
// row. Key "ciastore_".
GeneratedKernel gen_giadjstore_kernel(int n, int tpf, Precision prec, const Backend& dialect);

// wispen_meladjcoef(gM, X, fb_lo, fb_off, fb_w, coef, NF, sb, sk, st, row0): the gradient of
// every mel value, through (10/ln 10)/(mel + EPS) when db (mel recomputed from X with the
// magnitude for power 1, else the power). Key "cmacoef_".
GeneratedKernel gen_meladjcoef_kernel(int n_mels, int nb, int tpf, Precision prec,
                                      const Backend& dialect, bool db, int power, double eps);

// wispen_meladjpack(X, coef, bin_b0, bin_b1, bin_w0, bin_w1, bufA, row0): rows of conj(c·X) with
// c from the transposed filter bank and the spectrum derivative, 0 above nb. Key "cmapack_".
GeneratedKernel gen_meladjpack_kernel(int n, int n_mels, int nb, int tpf, Precision prec,
                                      const Backend& dialect, int power);

// Threads per frame of the fused kernels: 32 for n <= 32, n below 256, then 256.
int gradient_frame_threads(int n_fft);

// eps as the kernels' EPS macro writes it: the six-significant-digit form when that reads back
// as eps exactly, else the shortest such form with more digits (at most 17), so the value the
// kernel computes with is the one its cache key names.
std::string exact_eps_text(double eps);

}  // namespace wispen::codegen
