// The staged mel reduction `wispen_melred`: mel[row*n_mels + m] = sum over the weights of band m
// of w[j]*P[row*n_bins + lo[m] + (j - off[m])] (optionally 10*log10(acc + EPS)), from power rows
// and the sparse filter bank (off: n_mels + 1 weight offsets, lo: first bin per band, w: the
// weights). Block TPF threads over the bands (grid x = ceil(n_mels/TPF)); grid y covers one
// chunk of at most 65535 rows starting at row0.
#pragma once

#include "codegen/backend.h"
#include "codegen/kernels/kernel_contract.h"
#include "common/modes/precision.h"

namespace wispen::codegen {

// io != 0: mel stored in prec; io == 0: in half.
GeneratedKernel gen_melred_kernel(int n_bins, int n_mels, int tpf, Precision prec,
                                  const Backend& dialect, bool db, double eps, int io);

}  // namespace wispen::codegen
