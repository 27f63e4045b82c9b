// The gradient (adjoint) kernels of the constant-Q transform and of chroma, the transposes of
// the forward kernels of cqt_kernels.h, in the reverse order the adjoint driver runs them:
// `wispen_chradj` (chroma gradient onto the CQT magnitudes, the frame peak held constant),
// `wispen_cqtgc` (output-kind chain rule onto one octave's complex coefficients),
// `wispen_cqtradj` (conjugate transpose of the kernel-row reduction onto the frame spectra, over
// each column's row range klo … khi), `wispen_cqtaddsl` (the unpadded part of a padded-signal
// gradient added to a level gradient) and `wispen_hbadj` (transpose of the half-band
// decimation, overwriting the finer level's gradient).
//
// Gradients of complex values hold the gradients of their real and imaginary parts. Layouts are
// those of the forward kernels; gc is (batch, rows, nf). Blocks of exactly 256 threads, the row
// from the block index along y, no shared memory; the grid is the driver's. Float or double only
// (half throws std::invalid_argument); there are no half-storage variants.
#pragma once

#include "codegen/backend.h"
#include "codegen/kernels/kernel_contract.h"
#include "common/modes/output_kind.h"
#include "common/modes/precision.h"

namespace wispen::codegen {

// wispen_cqtgc(S, gc, g, br, bi, nfl, nb, rows, nf, n_bins, row_lo, eps, blo, bhi): gc = g for
// complex output, else s·z with z the recomputed coefficient and s = g/|z| (0 at z = 0), 2g or
// g·(20/ln 10)/(|z|² + eps). Grid x = ceil(rows·nf / 256), y = batch. Key "cqt_gc_<prec>_<kind>".
GeneratedKernel gen_cqtgc_kernel(Precision prec, OutputKind kind, const Backend& dialect);

// wispen_cqtradj(gc, gS, br, bi, nfl, nb, rows, nf, klo, khi): gS[t][i] = Σ_k
// conj(w_k[i])·gc[k][t]. Grid x = ceil(nf·nb / 256), y = batch; frames nf … nfl - 1 are not
// written. Key "cqt_radj_<prec>".
GeneratedKernel gen_cqtradj_kernel(Precision prec, const Backend& dialect);

// wispen_hbadj(gout, gin, taps, n, on): the transpose of wispen_hbdec, written into gin.
// Grid x = ceil(n / 256), y = signal rows. Key "cqt_hbadj_<prec>".
GeneratedKernel gen_hbadj_kernel(Precision prec, const Backend& dialect);

// wispen_cqtaddsl(gx, glev, plen, pad, n): glev[j] += gx[pad + j] per row.
// Grid x = ceil(n / 256), y = rows. Key "cqt_addsl_<prec>".
GeneratedKernel gen_cqtaddsl_kernel(Precision prec, const Backend& dialect);

// wispen_chradj(mag, gmag, g, cls, n_bins, nf): every bin gets its class's gradient over the
// frame peak. Grid x = ceil(nf / 256), y = batch. n_chroma below 1 throws
// std::invalid_argument. Key "chradj_<prec>_<n_chroma>".
GeneratedKernel gen_chradj_kernel(Precision prec, int n_chroma, const Backend& dialect);

}  // namespace wispen::codegen
