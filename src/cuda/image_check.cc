/*
 * Decides from the bytes alone whether a buffer holds a whole ELF image or a whole PTX text. The
 * ELF check works from the outside in: the file header, then the tables it points to, then the
 * file range each table entry names. Every range passes one overflow-proof test before it is
 * relied on.
 */
#include "cuda/image_check.h"

#include <elf.h>

#include <cstdint>
#include <cstring>

namespace wispen::cuda_dl {
namespace {

// Whether [offset, offset + count * entry) lies inside `size` bytes, without overflow.
bool table_fits(std::uint64_t offset, std::uint64_t count, std::uint64_t entry, std::size_t size) {
  if (offset > size) return false;
  // Dividing avoids overflow in count * entry: with size 100, offset 40 and entry 24, (100 - 40) /
  // 24 = 2, so two entries fit and three are refused.
  if (entry != 0 && count > (size - offset) / entry) return false;
  return true;
}

}  // namespace

bool is_complete_cubin(const std::vector<char>& bytes) {
  Elf64_Ehdr h;
  if (bytes.size() < sizeof h) return false;
  std::memcpy(&h, bytes.data(), sizeof h);
  if (std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0 || h.e_ident[EI_CLASS] != ELFCLASS64 ||
      h.e_ident[EI_DATA] != ELFDATA2LSB || h.e_ehsize < sizeof h) {
    return false;
  }
  if (h.e_phnum > 0 && (h.e_phentsize != sizeof(Elf64_Phdr) ||
                        !table_fits(h.e_phoff, h.e_phnum, h.e_phentsize, bytes.size()))) {
    return false;
  }
  if (h.e_shnum == 0 || h.e_shentsize != sizeof(Elf64_Shdr) || h.e_shstrndx >= h.e_shnum ||
      !table_fits(h.e_shoff, h.e_shnum, h.e_shentsize, bytes.size())) {
    return false;
  }
  for (unsigned i = 0; i < h.e_shnum; ++i) {
    Elf64_Shdr s;
    std::memcpy(&s, bytes.data() + h.e_shoff + i * sizeof s, sizeof s);
    // These sections occupy no file bytes, so their offset and size say nothing about truncation.
    if (s.sh_type == SHT_NOBITS || s.sh_type == SHT_NULL) continue;
    if (!table_fits(s.sh_offset, s.sh_size, 1, bytes.size())) return false;
  }
  for (unsigned i = 0; i < h.e_phnum; ++i) {
    Elf64_Phdr p;
    std::memcpy(&p, bytes.data() + h.e_phoff + i * sizeof p, sizeof p);
    if (!table_fits(p.p_offset, p.p_filesz, 1, bytes.size())) return false;
  }
  return true;
}

bool is_complete_ptx(const std::vector<char>& bytes) {
  // memchr finds the first NUL, so a missing terminator and an early NUL both fail the comparison.
  return !bytes.empty() && std::memchr(bytes.data(), '\0', bytes.size()) == &bytes.back();
}

}  // namespace wispen::cuda_dl
