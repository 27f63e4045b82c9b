// A kernel image dressed as a cubin: a small 64-bit little-endian ELF file whose section
// ".wkx_image" holds the encoded image. The stand-in NVRTC returns this as its "cubin", since a
// loader (and the CUDA binding's kernel cache) that expects a cubin checks for a whole ELF file.
#ifndef WISPEN_TESTS_TOOLS_KERNEL_EXEC_IMAGE_CONTAINER_H
#define WISPEN_TESTS_TOOLS_KERNEL_EXEC_IMAGE_CONTAINER_H

#include <vector>

namespace wispen::kernel_exec {

// The ELF file holding `image` (the encoded image, its NUL included).
std::vector<unsigned char> wrap_in_container(const std::vector<unsigned char>& image);

// The contents of the ".wkx_image" section when `data` is an ELF file with one, else null.
// `data` must be NUL-terminated text or a whole ELF file (a cubin is sized by its headers).
const char* image_in_container(const void* data);

}  // namespace wispen::kernel_exec

#endif
