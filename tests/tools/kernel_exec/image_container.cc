// The ELF dress of a kernel image (see image_container.h). Layout: the ELF header, the image, the
// section-name table, then the section headers (null, ".wkx_image", ".shstrtab").
#include "image_container.h"

#include <elf.h>

#include <cstring>
#include <string>

namespace wispen::kernel_exec {
namespace {

constexpr char kSectionNames[] = "\0.wkx_image\0.shstrtab";  // the array adds the last NUL
constexpr unsigned kImageName = 1;
constexpr unsigned kNamesName = 12;

}  // namespace

std::vector<unsigned char> wrap_in_container(const std::vector<unsigned char>& image) {
  const std::size_t image_at = sizeof(Elf64_Ehdr);
  const std::size_t names_at = image_at + image.size();
  const std::size_t table_at = (names_at + sizeof kSectionNames + 7) / 8 * 8;
  std::vector<unsigned char> out(table_at + 3 * sizeof(Elf64_Shdr), 0);

  Elf64_Ehdr h{};
  std::memcpy(h.e_ident, ELFMAG, SELFMAG);
  h.e_ident[EI_CLASS] = ELFCLASS64;
  h.e_ident[EI_DATA] = ELFDATA2LSB;
  h.e_ident[EI_VERSION] = EV_CURRENT;
  h.e_type = ET_REL;
  h.e_machine = EM_NONE;  // no code: the executor compiles the carried source
  h.e_version = EV_CURRENT;
  h.e_ehsize = sizeof(Elf64_Ehdr);
  h.e_shoff = table_at;
  h.e_shentsize = sizeof(Elf64_Shdr);
  h.e_shnum = 3;
  h.e_shstrndx = 2;
  std::memcpy(out.data(), &h, sizeof h);
  if (!image.empty()) std::memcpy(out.data() + image_at, image.data(), image.size());
  std::memcpy(out.data() + names_at, kSectionNames, sizeof kSectionNames);

  Elf64_Shdr sections[3]{};
  sections[1].sh_name = kImageName;
  sections[1].sh_type = SHT_PROGBITS;
  sections[1].sh_offset = image_at;
  sections[1].sh_size = image.size();
  sections[1].sh_addralign = 1;
  sections[2].sh_name = kNamesName;
  sections[2].sh_type = SHT_STRTAB;
  sections[2].sh_offset = names_at;
  sections[2].sh_size = sizeof kSectionNames;
  sections[2].sh_addralign = 1;
  std::memcpy(out.data() + table_at, sections, sizeof sections);
  return out;
}

const char* image_in_container(const void* data) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  // Compared byte by byte so that text shorter than an ELF header is not read past its NUL.
  for (int i = 0; i < SELFMAG; ++i)
    if (bytes[i] != static_cast<unsigned char>(ELFMAG[i])) return nullptr;
  Elf64_Ehdr h;
  std::memcpy(&h, bytes, sizeof h);
  if (h.e_ident[EI_CLASS] != ELFCLASS64 || h.e_ident[EI_DATA] != ELFDATA2LSB ||
      h.e_shentsize != sizeof(Elf64_Shdr) || h.e_shstrndx >= h.e_shnum)
    return nullptr;
  auto section = [&](unsigned i) {
    Elf64_Shdr s;
    std::memcpy(&s, bytes + h.e_shoff + i * sizeof s, sizeof s);
    return s;
  };
  const Elf64_Shdr names = section(h.e_shstrndx);
  const std::string wanted = kSectionNames + kImageName;
  for (unsigned i = 0; i < h.e_shnum; ++i) {
    const Elf64_Shdr s = section(i);
    if (s.sh_type != SHT_PROGBITS || s.sh_size == 0 || s.sh_name >= names.sh_size ||
        names.sh_size - s.sh_name < wanted.size() + 1)
      continue;
    if (std::memcmp(bytes + names.sh_offset + s.sh_name, wanted.c_str(), wanted.size() + 1) == 0 &&
        bytes[s.sh_offset + s.sh_size - 1] == '\0')
      return reinterpret_cast<const char*>(bytes + s.sh_offset);
  }
  return nullptr;
}

}  // namespace wispen::kernel_exec
