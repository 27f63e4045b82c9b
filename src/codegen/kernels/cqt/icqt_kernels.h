// The kernels of the direct inverse constant-Q transform. For every octave of an inverse plan,
// `wispen_icqtdual` multiplies the octave's coefficients C (batch, n_bins, nf) by its dual-frame
// table D (rows × half_d) into frame half spectra Xf (batch, nf, half_f), bins half_d … half_f - 1
// zero, so that the inverse real FFT of length span = n·2^L interpolates the level's frame back to
// the full rate; `wispen_icqtola` then adds scale times the mean of the frames (batch, nf, span,
// frame f at f·h) covering each output sample to y (batch rows of T samples). The driver zeroes y
// before the first octave. Blocks of exactly 256 threads, the batch row from the block index
// along y, no shared memory; the grid is the driver's. Float or double only (half throws
// std::invalid_argument).
#pragma once

#include "codegen/backend.h"
#include "codegen/kernels/kernel_contract.h"
#include "common/modes/precision.h"

namespace wispen::codegen {

// wispen_icqtdual(C, Xf, D, nf, half_f, half_d, rows, n_bins, row_lo): grid x =
// ceil(nf·half_f / 256), y = batch; half_d <= half_f. Key "icqt_dual_<prec>".
GeneratedKernel gen_icqtdual_kernel(Precision prec, const Backend& dialect);

// wispen_icqtola(frames, y, T, nf, span, h, scale): grid x = ceil(T / 256), y = batch; h >= 1.
// A sample no frame covers keeps its value. Key "icqt_ola_<prec>".
GeneratedKernel gen_icqtola_kernel(Precision prec, const Backend& dialect);

}  // namespace wispen::codegen
