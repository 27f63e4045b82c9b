// The GPU modules' row convolutions: FFT convolution of real and complex rows, direct
// convolution (staged on numpy arrays: device 0, the default stream, the result in a pinned
// array; resident on device addresses, enqueued on the caller's device and stream) and the
// adjoint of the FFT convolution (resident). Backend-neutral, registered by every GPU module.
#pragma once

#include <pybind11/pybind11.h>

namespace wispen {

// Registers, in this order: conv_fft_staged, conv_fft_resident, conv_cplx_staged,
// conv_cplx_resident, conv_direct_staged, conv_direct_resident, conv_adjoint_resident.
void init_conv_defs(pybind11::module_& m);

}  // namespace wispen
