// Checks that bytes read back from the kernel cache are a whole module image before the driver
// sees them. The driver's module loader takes an image without its size (an ELF file is sized
// by its headers, PTX text ends at its NUL), so a truncated or foreign file would make it read
// past the buffer; such files are treated as absent and recompiled instead.
#pragma once

#include <vector>

namespace wispen::cuda_dl {

// A 64-bit little-endian ELF file whose header, program headers, section headers and section
// contents all lie inside `bytes`.
bool is_complete_cubin(const std::vector<char>& bytes);

// Text whose only NUL is its last byte.
bool is_complete_ptx(const std::vector<char>& bytes);

inline bool is_complete_image(const std::vector<char>& bytes, bool cubin) {
  return cubin ? is_complete_cubin(bytes) : is_complete_ptx(bytes);
}

}  // namespace wispen::cuda_dl
