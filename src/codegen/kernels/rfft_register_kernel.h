// The register real FFT kernel `wispen_rfft`: real rows in, half spectra of N / 2 + 1 bins out.
// The register complex FFT (split exchange) runs on z = a + i b for two real rows a, b (two-row
// mode) or on z_m = x_{2m} + i x_{2m+1} (one-row mode); the spectrum Z is then written into the
// row's exchange area, which is at least 2n scalars long, and split: A_k = (Z_k + conj Z_{n-k}) / 2
// and B_k = (Z_k - conj Z_{n-k}) / (2i) for two rows, X_k = E_k + W_k O_k and
// X_{n-k} = conj(E_k - W_k O_k) with W_k = exp(-2 pi i k / 2n) for one row.
#pragma once

#include "codegen/backend.h"
#include "codegen/kernels/kernel_contract.h"
#include "codegen/kernels/real_register_fft_shape.h"

namespace wispen::codegen {

// The kernel text and its launch: block rows x T threads; grid ceil(nrows / rows), or
// ceil(nrows / (2 rows)) in two-row mode (rows_per_block counts real rows); dynamic shared bytes
// rows x max(n + n / ept + 32, 2n) (made even) scalars of the arithmetic; parameters (x, out, tw,
// nrows), tw the double table of length N. Refuses (std::logic_error) what
// check_real_register_fft_shape refuses and radices or an ept that do not fit n. The kernel
// assumes nrows >= 1.
GeneratedKernel gen_rfft_register_kernel(const RealRegisterFftShape& shape, const Backend& dialect);

}  // namespace wispen::codegen
