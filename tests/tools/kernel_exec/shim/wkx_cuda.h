// Forced in front of every CUDA kernel source the executor compiles.
#ifndef WISPEN_KERNEL_EXEC_WKX_CUDA_H
#define WISPEN_KERNEL_EXEC_WKX_CUDA_H
#include "wkx_device.h"
#endif
