// Row convolutions through the GPU FFTs: every row of a (n values) with its row of b (m values),
// or with b's row 0 when b has one row, both zero-padded to the transform length nf, the
// spectra multiplied and transformed back, and the window start .. start + outlen - 1 of the
// length-nf (circular) result written to y. nf >= n + m - 1 gives the linear convolution. The
// adjoint correlates an output gradient with the other operand, which serves the gradient for
// either operand. Real rows use the real transforms (the float instance also takes half
// storage), complex rows the complex ones. Every call only enqueues on the caller's device and
// stream; work rows come from the device pool and go back to it on every exit.
//
// Refused before any device work (std::invalid_argument): negative counts or lengths, a window
// outside [0, nf), and for the adjoint off + len_g > nf, len_w > nf or sl_start + sl_len > nf.
// Rows beyond the grid.y limit are refused by the first launch ("wispen_convpad: batch exceeds
// grid.y limit", in the adjoint "wispen_convstage: ...").
#pragma once

#include <cstdint>

#include "gpu_backend.h"

namespace wispen {

// Real rows; half (float instance only): a, b and y hold 2-byte values.
template <typename Real>
void conv_fft_core(devptr_t a, devptr_t b, devptr_t y, std::int64_t rows, std::int64_t rows_b,
                   std::int64_t n, std::int64_t m, std::int64_t nf, std::int64_t start,
                   std::int64_t outlen, bool half, std::int32_t device, stream_t stream);

// Complex rows of interleaved (re, im) values of Real.
template <typename Real>
void conv_cplx_core(devptr_t a, devptr_t b, devptr_t y, std::int64_t rows, std::int64_t rows_b,
                    std::int64_t n, std::int64_t m, std::int64_t nf, std::int64_t start,
                    std::int64_t outlen, std::int32_t device, stream_t stream);

// gy (rows × len_g) placed at off in zeroed rows of nf, correlated with w (rows_w × len_w,
// reversed, conjugated when complex), window sl_start .. sl_start + sl_len - 1 written per row,
// or summed over the rows into one row when sum_rows. half: real rows stored as 2-byte values.
template <typename Real>
void conv_adjoint_core(devptr_t gy, devptr_t w, devptr_t out, std::int64_t rows,
                       std::int64_t rows_w, std::int64_t len_g, std::int64_t len_w, std::int64_t nf,
                       std::int64_t off, std::int64_t sl_start, std::int64_t sl_len, bool sum_rows,
                       bool cplx, bool half, std::int32_t device, stream_t stream);

}  // namespace wispen
