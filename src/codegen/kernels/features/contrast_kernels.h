// The spectral contrast kernels over a plane of magnitude rows (one frame's n bins per row).
// Each block of 256 threads owns one (row, band): the row is block index x, the band block
// index y. Band b covers bins bt[b] .. bt[b+1] - 1 of its row (nin values) and averages the
// q = bq[b] smallest values (valley, vv) and the q largest (peak, pv); the contrast is pv - vv
// when `linear` is non-zero, else 10·log10(pv / vv) with both raised to amin first. The output
// is row-major (rows, nbands); the gradient gM has the plane's layout, must hold zeros before
// the launch (the kernels add into it), and needs bands that do not overlap.
//
// Two variants. The sort kernels (`wispen_contrast`, `wispen_contrast_adj`) copy the band, padded
// to a power of two, into shared memory and sort it (bitonic, 256 threads); ties in the
// gradient go to the lower positions for the valley and the higher ones for the peak. The
// histogram kernels (`wispen_contrastg`, `wispen_contrastg_adj`) work in a fixed 2112 bytes
// whatever the band width: two 256-bin histograms per side locate the q-th value to rng/65536
// (rng the band's range), in float arithmetic; values in the threshold's fine bin count at its
// centre and share the remaining gradient evenly. The kernels check nothing: the drivers
// validate the band table (0 <= bt[0] <= ... <= bt[nbands] <= n, 1 <= q <= nin).
//
// Each generator lives in a file of its own and returns its text with the launch contract;
// `prec` is the compute precision (float or double), `io_prec` the storage of the plane and
// output (half or the compute precision; the gradients' arrays are in the compute precision).
#pragma once

#include <cstdint>
#include <string>

#include "codegen/backend.h"
#include "codegen/kernel_body.h"
#include "codegen/kernels/kernel_contract.h"
#include "common/modes/precision.h"

namespace wispen::codegen {

// Dynamic shared bytes of every histogram kernel: 256 floats, 256 ints, 8 floats and 8 ints.
inline constexpr std::uint32_t kContrastHistogramShared = 2112;

// The cache keys, as the generators set them: "contrast_<prec>_<io>", "contrast_adj_<prec>",
// "contrastg_<prec>_<io>", "contrastg_adj_<prec>".
std::string contrast_key(Precision prec, Precision io_prec);
std::string contrast_adj_key(Precision prec);
std::string contrastg_key(Precision prec, Precision io_prec);
std::string contrastg_adj_key(Precision prec);

// Shared bytes a sort kernel needs for bands up to `width` values (a power of two, at least 2):
// width values of the compute type, plus an int index per value for the gradient.
std::uint32_t contrast_sort_shared_bytes(Precision prec, std::int64_t width, bool gradient);

// wispen_contrast(M, out, bt, bq, n, nbands, amin, linear): grid (rows of the launch, nbands),
// contrast_sort_shared_bytes(prec, width, false) shared bytes (the contract's shared_bytes is
// 0: the launcher sizes it from the table).
GeneratedKernel gen_contrast_kernel(Precision prec, Precision io_prec, const Backend& backend);

// wispen_contrast_adj(M, gy, gM, bt, bq, n, nbands, amin, linear): as the forward, with
// contrast_sort_shared_bytes(prec, width, true) shared bytes.
GeneratedKernel gen_contrast_adj_kernel(Precision prec, const Backend& backend);

// wispen_contrastg(M, out, bt, bq, n, nbands, amin, linear): grid (rows, nbands), 2112 bytes.
GeneratedKernel gen_contrastg_kernel(Precision prec, Precision io_prec, const Backend& backend);

// wispen_contrastg_adj(M, gy, gM, bt, bq, n, nbands, amin, linear): grid (rows, nbands), 2112
// bytes; its callers pass io_prec = prec.
GeneratedKernel gen_contrastg_adj_kernel(Precision prec, Precision io_prec, const Backend& backend);

// The lines every contrast kernel shares.
// "int tid", "int band", "I64 base" and the band's lo, nin and q.
void emit_contrast_band_head(KernelBody& body);
// The contrast r (type t) of the means pv and vv, linear or in decibels.
void emit_contrast_value(KernelBody& body, const std::string& t);
// The dB factor 10 / ln 10 as the kernels print it.
std::string contrast_db_factor();
// The histogram kernels' band minimum and maximum (into shf[0], shf[1]), the per-side threshold
// search into thr[2] and cnt[2] (with the fine-bin tie counts in shi[4], shi[5] when `ties`),
// and the sums below the thresholds (valley in shf[3], peak in red[0]).
void emit_contrastg_min_max(KernelBody& body);
void emit_contrastg_sides(KernelBody& body, bool ties);
void emit_contrastg_sums(KernelBody& body);

}  // namespace wispen::codegen
