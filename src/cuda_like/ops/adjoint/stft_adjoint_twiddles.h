// The twiddle table of the fused gradient kernels (STFT, STFT through an output kind, mel): the
// double kernels read 2·n_fft twiddles exp(-2πi·m/(2·n_fft)) followed by the Rader tables of the
// frame FFT's prime radix above 13; the float kernels form their twiddles in registers and get a
// one-entry placeholder so that they still receive a valid address. Built once per process.
#pragma once

#include <cstdint>

#include "gpu_backend.h"

namespace wispen {

devptr_t adjoint_twiddle_table_f64(std::int32_t n_fft);
devptr_t adjoint_twiddle_table_f32(std::int32_t n_fft);

}  // namespace wispen
