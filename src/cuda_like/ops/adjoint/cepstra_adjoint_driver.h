// The gradient of the cepstral coefficients (dB mel spectrogram of power 2, optional clamp at each
// signal's peak minus top_db, DCT-II with lifter) with respect to the signal, on the GPU. The
// dB mel spectrogram M is recomputed with the forward mel driver; three small kernels turn the
// coefficient gradient into the gradient of M (the DCT's transpose, the clamp's zeros, and the
// clamped positions' sum handed to the row's peak, which set the floor); the mel gradient driver
// then carries it back to the signal. Everything is enqueued on the caller's device and stream,
// nothing waits.
//
// The incoming gradient gc(b, k, t) lies at gc[(b·n_out + k)·frames + t]; the signal x and the
// result gx are contiguous rows of `length`, gx fully written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cuda_like/ops/mel/filterbank_tables.h"
#include "cuda_like/ops/window_tables.h"
#include "gpu_backend.h"

namespace wispen {

// The n_out × n_mels DCT-II matrix with the lifter, row-major, in double (the forward cepstra's
// dct_matrix); the float twin holds the same values rounded to float.
std::vector<double> dct_matrix_host(std::int32_t n_out, std::int32_t n_mels, double lifter);
std::vector<float> dct_matrix_host_f32(std::int32_t n_out, std::int32_t n_mels, double lifter);

// The device copy of that matrix stored under `key` for the current device (the forward's
// dct_table names it), built and uploaded only on a miss: one process-wide map per element type,
// never emptied, guarded by the runtime mutex. A failed copy throws the checked-call error of
// src/cuda_like/tables line 300; nothing is stored and the block goes back to the pool.
devptr_t upload_dct_table_f64(const std::string& key, std::int32_t n_out, std::int32_t n_mels,
                              double lifter);
devptr_t upload_dct_table_f32(const std::string& key, std::int32_t n_out, std::int32_t n_mels,
                              double lifter);

// Argument errors come before any device work (std::invalid_argument unless noted): the forward
// cepstra's checks (the "mel: ..." frame-count texts, hop below 1 among them, the bank width,
// n_out, a finite eps), a negative batch, a bank with a bin in three or more bands (the mel
// gradient reads at most two bands per bin), a batch above 65535 (std::runtime_error
// "wispen_cepadj: batch exceeds grid.y limit") and a row of more mel values than the kernels'
// grid takes. batch 0 enqueues nothing. Clamping is on for top_db >= 0 (off for a negative or NaN
// top_db); with it, the gradient of every clamped position goes to the row's peak position (on
// equal maxima the one the peak search keeps).
template <typename Real>
void cepstra_adjoint_core(devptr_t gc, devptr_t x, devptr_t gx, std::int64_t batch,
                          std::int64_t length, const FilterBankView& fb, std::int32_t n_fft,
                          std::int32_t hop, bool center, std::int32_t n_out, double lifter,
                          double top_db, double eps, const WindowArg& window, std::int32_t device,
                          stream_t stream);

inline void cepstra_adjoint_core_f64(devptr_t gc, devptr_t x, devptr_t gx, std::int64_t batch,
                                     std::int64_t length, const FilterBankView& fb,
                                     std::int32_t n_fft, std::int32_t hop, bool center,
                                     std::int32_t n_out, double lifter, double top_db, double eps,
                                     const WindowArg& window, std::int32_t device,
                                     stream_t stream) {
  cepstra_adjoint_core<double>(gc, x, gx, batch, length, fb, n_fft, hop, center, n_out, lifter,
                               top_db, eps, window, device, stream);
}
inline void cepstra_adjoint_core_f32(devptr_t gc, devptr_t x, devptr_t gx, std::int64_t batch,
                                     std::int64_t length, const FilterBankView& fb,
                                     std::int32_t n_fft, std::int32_t hop, bool center,
                                     std::int32_t n_out, double lifter, double top_db, double eps,
                                     const WindowArg& window, std::int32_t device,
                                     stream_t stream) {
  cepstra_adjoint_core<float>(gc, x, gx, batch, length, fb, n_fft, hop, center, n_out, lifter,
                              top_db, eps, window, device, stream);
}

}  // namespace wispen
