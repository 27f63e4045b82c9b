// Routing rules and plan finishing shared by the GPU FFT, STFT and mel drivers, the tuners and
// the route explanation, so that all of them take the same decision for the same shape: when a
// length needs Bluestein's algorithm, when an odd length may run the cooperative Rader route,
// whether a frame FFT fits the device's shared memory, and the finished frame plans. The
// device's opt-in shared memory per block is asked at every call (49152 when the query fails).
#pragma once

#include <cstdint>

#include "codegen/kernels/frame_plan.h"
#include "common/modes/precision.h"
#include "cuda_like/ops/window_tables.h"
#include "cuda_like/tune.h"
#include "gpu_backend.h"

namespace wispen {

// True when n is not a power of two (nor 0) and its largest prime factor exceeds 6 log2(2n).
bool needs_bluestein(int n);

// Whether an odd n may run as one cooperative shared-memory FFT with a Rader stage. Asks device
// 0's limit, leaving device 0 current on this thread (callers select their own device again);
// throws "no CUDA device available" without a device. n even or n <= 8: false, no device call.
bool coop_rader_eligible(int n, bool is_double);

// Whether the per-frame complex FFT of n_fft (n_fft itself when odd, else n_fft/2) fits the
// device's shared memory and needs no Bluestein.
bool route_fits_smem(int n_fft, Precision prec, device_handle_t dev);

// A frame plan for the STFT-shaped kernels with the launch configuration `hint` and the
// device's limit: the base planner, the variant bits, and the mixed core of a Bluestein length
// turned into four_step.
FramePlan make_stft_frame_plan(Precision prec, int n_fft, int hop, int pad, int sig_len,
                               int n_frames, int output_kind, double eps, device_handle_t dev,
                               const ShapeHint& hint);

// The same for the mel kernels: a mixed-radix plan is made without a budget (the mel driver
// checks its own launch size); a power-of-two plan lowers fpb until the mel launch fits.
FramePlan make_mel_frame_plan(Precision prec, int n_fft, int hop, int pad, int sig_len,
                              int n_frames, int output_kind, double eps, int n_mels, double power,
                              device_handle_t dev, const ShapeHint& hint);

// The fixed plan of the STFT and inverse-STFT gradient kernels.
FramePlan default_adjoint_plan(Precision prec, int n_fft, int hop, int n_frames,
                               const WindowArg& window);

}  // namespace wispen
