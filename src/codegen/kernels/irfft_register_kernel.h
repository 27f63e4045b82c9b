// The register inverse real FFT kernel `wispen_irfft`: half spectra of N / 2 + 1 bins in, real
// rows of N samples out, scaled by 1/N. The complex spectrum is built while loading, conjugated
// because the kernel runs the forward register FFT (split exchange): Z = A + i B for two half
// spectra A, B (two-row mode), or Z_k = E_k + i W_k D_k with E, D the even and odd halves and
// W_k = exp(+2 pi i k / 2n) (one-row mode); the conjugated output scaled by 1/n gives the rows.
// Bins 0 and, in one-row mode, n count as real: their imaginary parts are never read into the
// result, as a real inverse transform defines them.
#pragma once

#include "codegen/backend.h"
#include "codegen/kernels/kernel_contract.h"
#include "codegen/kernels/real_register_fft_shape.h"

namespace wispen::codegen {

// The kernel text and its launch: block rows x T threads; grid ceil(nrows / rows), or
// ceil(nrows / (2 rows)) in two-row mode (rows_per_block counts real rows); dynamic shared bytes
// rows x (T (ept + 1) + 32, made even) scalars of the arithmetic; parameters (X, out, tw, nrows),
// tw the double table of length N. Refuses (std::logic_error) what check_real_register_fft_shape
// refuses and radices or an ept that do not fit n. The kernel assumes nrows >= 1.
GeneratedKernel gen_irfft_register_kernel(const RealRegisterFftShape& shape,
                                          const Backend& dialect);

}  // namespace wispen::codegen
