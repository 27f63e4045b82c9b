// The staged frame kernel `wispen_frames`: the reflect-padded, windowed frames of a batch of
// signals cut into a frame buffer, frames[(b*NFRAMES + t)*n_fft + j] = win[j]*y_b[refl(t*hop + j)],
// for the batched FFT of the staged path. One block of TPF threads per frame: grid x = NFRAMES,
// grid y = signal rows (at most 65535 per launch; the drivers advance the pointers per chunk).
#pragma once

#include "codegen/backend.h"
#include "codegen/kernels/kernel_contract.h"
#include "common/modes/precision.h"

namespace wispen::codegen {

// io != 0: the signal is stored in prec; io == 0: in half.
GeneratedKernel gen_frames_kernel(int n_fft, int hop, int pad, int tpf, Precision prec,
                                  const Backend& dialect, int io);

}  // namespace wispen::codegen
