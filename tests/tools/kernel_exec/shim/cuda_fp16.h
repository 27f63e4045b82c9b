// The half-precision header of the CUDA flavour; the types live in wkx_half.h.
#ifndef WISPEN_KERNEL_EXEC_CUDA_FP16_H
#define WISPEN_KERNEL_EXEC_CUDA_FP16_H
#include "wkx_half.h"
#endif
