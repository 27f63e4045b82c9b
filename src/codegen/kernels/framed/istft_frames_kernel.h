// The frame kernel `istft_frames` of the inverse STFT: one block per frame (even n_fft: the
// Hermitian half spectrum unpacked into a half-length complex FFT) or per frame pair (odd n_fft:
// two spectra as A + i*B in one length-n_fft FFT), the time frame times the synthesis window,
// stored as a raw frame (deterministic plans: yraw[(b*NF + t)*N + n], summed in order later) or
// added atomically into the accumulator yraw[b*out_len + t*HOP + n] (which must start at zero).
// The imaginary parts of bins 0 and N/2 are ignored. Double kernels read the twiddle table
// `twg` (period N, or 2N for the pair, Rader tables behind it); float kernels form twiddles.
#pragma once

#include <string>

#include "codegen/backend.h"
#include "codegen/kernels/frame_plan.h"
#include "codegen/kernels/kernel_contract.h"

namespace wispen::codegen {

// Threads per block: istft_tpf when at least 1, else clamp(M, 32, 256) for the FFT length M.
int istft_frames_threads(const FramePlan& plan, int fft_length);

// Include, prelude, `icplx`, NB/TPF/HOP/SHP and the head of `istft_frames`.
std::string emit_istft_kernel_header(const FramePlan& plan, const Backend& dialect, int bins,
                                     int tpf);

// Even n_fft, one frame per block (grid x = NF).
GeneratedKernel gen_istft_frames_kernel(const FramePlan& plan, const Backend& dialect);

// Odd n_fft, two frames per block (grid x = ceil(NF/2)).
GeneratedKernel gen_istft_frames_pair_kernel(const FramePlan& plan, const Backend& dialect);

}  // namespace wispen::codegen
