// hipRTC for machines without an AMD GPU: the nine entry points the module binds, forwarded to
// the real hipRTC (WISPEN_REAL_HIPRTC_PATH, else Debian 12's libamdhip64.so.5, where ROCm 5
// keeps it). Without a GPU hipRTC refuses a program that names no target, so a compilation
// without an --offload-arch option gets the stand-in device's, WISPEN_TEST_HIPRTC_ARCH or
// gfx90a. Logs and refusals are the real compiler's. The code object handed out is the kernel
// image of the program (kernel_exec/image_format.h: its source, the caller's options and the
// kernels the real code object exports, with their static shared memory) in a minimal ELF64
// file, which the stand-in HIP runtime runs on the CPU. When no real hipRTC loads, every call
// returns 7 (internal error) and the version is 0.0. Two test controls count the programs alive
// and the compilations asked for.
#include <dlfcn.h>
#include <elf.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kernel_exec/image_container.h"
#include "kernel_exec/image_format.h"

namespace {

using Program = void*;
constexpr int kInternalError = 7;
constexpr int kInvalidInput = 3;
std::atomic<long> g_live_programs{0};
std::atomic<long> g_compiles{0};

namespace kx = wispen::kernel_exec;

// What the wrapper keeps per program beside the real one: the image it hands out as code.
struct ProgramRecord {
  kx::KernelImage image;
  std::vector<unsigned char> code;  // empty until a successful compilation
};
std::mutex g_mutex;
std::map<Program, ProgramRecord> g_programs;

// The kernels of a real AMDGPU code object: every global function symbol that has a kernel
// descriptor "<name>.kd", whose first four bytes are the kernel's static shared (group segment)
// size. Empty when `code` is no ELF64 file this can read.
std::vector<kx::KernelEntry> kernels_of_code_object(const std::vector<char>& code) {
  std::vector<kx::KernelEntry> kernels;
  if (code.size() < sizeof(Elf64_Ehdr)) return kernels;
  Elf64_Ehdr h;
  std::memcpy(&h, code.data(), sizeof h);
  if (std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0 || h.e_ident[EI_CLASS] != ELFCLASS64 ||
      h.e_shentsize != sizeof(Elf64_Shdr) ||
      h.e_shoff + std::size_t{h.e_shnum} * sizeof(Elf64_Shdr) > code.size()) {
    return kernels;
  }
  std::vector<Elf64_Shdr> sections(h.e_shnum);
  std::memcpy(sections.data(), code.data() + h.e_shoff, sections.size() * sizeof(Elf64_Shdr));
  auto in_file = [&](std::size_t offset, std::size_t bytes) {
    return offset <= code.size() && bytes <= code.size() - offset;
  };
  for (const Elf64_Shdr& table : sections) {
    if (table.sh_type != SHT_SYMTAB || table.sh_link >= sections.size()) continue;
    const Elf64_Shdr& strings = sections[table.sh_link];
    if (!in_file(table.sh_offset, table.sh_size) || !in_file(strings.sh_offset, strings.sh_size))
      continue;
    const std::size_t count = table.sh_size / sizeof(Elf64_Sym);
    std::vector<Elf64_Sym> symbols(count);
    std::memcpy(symbols.data(), code.data() + table.sh_offset, count * sizeof(Elf64_Sym));
    auto name_of = [&](const Elf64_Sym& sym) {
      if (sym.st_name >= strings.sh_size) return std::string();
      const char* p = code.data() + strings.sh_offset + sym.st_name;
      return std::string(p, strnlen(p, strings.sh_size - sym.st_name));
    };
    std::map<std::string, std::uint32_t> descriptors;  // "<name>" -> static shared bytes
    for (const Elf64_Sym& sym : symbols) {
      const std::string name = name_of(sym);
      if (name.size() <= 3 || name.compare(name.size() - 3, 3, ".kd") != 0) continue;
      std::uint32_t group = 0;
      if (sym.st_shndx < sections.size()) {
        const Elf64_Shdr& home = sections[sym.st_shndx];
        const std::size_t offset = home.sh_offset + (sym.st_value - home.sh_addr);
        if (sym.st_value >= home.sh_addr && in_file(offset, 4))
          std::memcpy(&group, code.data() + offset, 4);
      }
      descriptors[name.substr(0, name.size() - 3)] = group;
    }
    for (const Elf64_Sym& sym : symbols) {
      if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || ELF64_ST_BIND(sym.st_info) == STB_LOCAL)
        continue;
      auto it = descriptors.find(name_of(sym));
      if (it == descriptors.end()) continue;
      kx::KernelEntry k;
      k.name = it->first;
      k.static_shared_bytes = it->second;  // parameter sizes come from the host build
      kernels.push_back(k);
    }
  }
  return kernels;
}

void* real_symbol(const char* name) {
  static void* library = [] {
    const char* path = std::getenv("WISPEN_REAL_HIPRTC_PATH");
    return dlopen(path != nullptr && *path != '\0' ? path : "libamdhip64.so.5",
                  RTLD_NOW | RTLD_LOCAL);
  }();
  return library != nullptr ? dlsym(library, name) : nullptr;
}

template <typename Fn>
Fn real(const char* name) {
  return reinterpret_cast<Fn>(real_symbol(name));
}

}  // namespace

#define HIPRTC_EXPORT extern "C" __attribute__((visibility("default")))

HIPRTC_EXPORT int hiprtcVersion(int* major, int* minor) {
  auto fn = real<int (*)(int*, int*)>("hiprtcVersion");
  if (fn == nullptr) return kInternalError;
  return fn(major, minor);
}
HIPRTC_EXPORT const char* hiprtcGetErrorString(int result) {
  auto fn = real<const char* (*)(int)>("hiprtcGetErrorString");
  return fn != nullptr ? fn(result) : "HIPRTC_ERROR_INTERNAL_ERROR";
}
HIPRTC_EXPORT int hiprtcCreateProgram(Program* prog, const char* src, const char* name, int n,
                                      const char* const* headers, const char* const* names) {
  auto fn = real<int (*)(Program*, const char*, const char*, int, const char* const*,
                         const char* const*)>("hiprtcCreateProgram");
  if (fn == nullptr) return kInternalError;
  const int r = fn(prog, src, name, n, headers, names);
  if (r != 0) return r;
  ++g_live_programs;
  ProgramRecord record;
  record.image.dialect = kx::Dialect::hip;
  record.image.program_name = name != nullptr ? name : "";
  record.image.source = src != nullptr ? src : "";
  for (int i = 0; i < n; ++i) record.image.headers.push_back({names[i], headers[i]});
  std::lock_guard<std::mutex> lock(g_mutex);
  g_programs[*prog] = std::move(record);
  return r;
}
HIPRTC_EXPORT int hiprtcDestroyProgram(Program* prog) {
  auto fn = real<int (*)(Program*)>("hiprtcDestroyProgram");
  if (fn == nullptr) return kInternalError;
  const Program handle = prog != nullptr ? *prog : nullptr;
  const int r = fn(prog);
  if (r == 0) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_programs.erase(handle);
  }
  if (r == 0) --g_live_programs;
  return r;
}
HIPRTC_EXPORT int hiprtcCompileProgram(Program prog, int count, const char* const* options) {
  auto fn = real<int (*)(Program, int, const char* const*)>("hiprtcCompileProgram");
  if (fn == nullptr) return kInternalError;
  ++g_compiles;
  std::vector<const char*> all(options, options + count);
  bool has_target = false;
  for (const char* o : all) has_target |= std::strncmp(o, "--offload-arch", 14) == 0;
  std::string target;
  if (!has_target) {
    const char* arch = std::getenv("WISPEN_TEST_HIPRTC_ARCH");
    target = std::string("--offload-arch=") + (arch != nullptr && *arch ? arch : "gfx90a");
    all.push_back(target.c_str());
  }
  const int r = fn(prog, static_cast<int>(all.size()), all.data());
  if (r != 0) return r;
  // The real code object gives the kernel table; the image carries the caller's options.
  auto size_fn = real<int (*)(Program, std::size_t*)>("hiprtcGetCodeSize");
  auto code_fn = real<int (*)(Program, char*)>("hiprtcGetCode");
  std::size_t size = 0;
  if (size_fn == nullptr || code_fn == nullptr || size_fn(prog, &size) != 0) return kInternalError;
  std::vector<char> code(size);
  if (code_fn(prog, code.data()) != 0) return kInternalError;
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_programs.find(prog);
  if (it == g_programs.end()) return kInvalidInput;
  ProgramRecord& record = it->second;
  record.image.options.assign(options, options + count);
  record.image.kernels = kernels_of_code_object(code);
  std::string error;
  auto encoded = kx::encode_image(record.image, &error);
  if (!encoded) return kInternalError;
  record.code = kx::wrap_in_container(*encoded);
  return 0;
}
HIPRTC_EXPORT int hiprtcGetProgramLogSize(Program prog, std::size_t* size) {
  auto fn = real<int (*)(Program, std::size_t*)>("hiprtcGetProgramLogSize");
  return fn != nullptr ? fn(prog, size) : kInternalError;
}
HIPRTC_EXPORT int hiprtcGetProgramLog(Program prog, char* log) {
  auto fn = real<int (*)(Program, char*)>("hiprtcGetProgramLog");
  return fn != nullptr ? fn(prog, log) : kInternalError;
}
// Before a successful compilation the real compiler answers (and refuses).
HIPRTC_EXPORT int hiprtcGetCodeSize(Program prog, std::size_t* size) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_programs.find(prog);
    if (it != g_programs.end() && !it->second.code.empty()) {
      *size = it->second.code.size();
      return 0;
    }
  }
  auto fn = real<int (*)(Program, std::size_t*)>("hiprtcGetCodeSize");
  return fn != nullptr ? fn(prog, size) : kInternalError;
}
HIPRTC_EXPORT int hiprtcGetCode(Program prog, char* code) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_programs.find(prog);
    if (it != g_programs.end() && !it->second.code.empty()) {
      std::memcpy(code, it->second.code.data(), it->second.code.size());
      return 0;
    }
  }
  auto fn = real<int (*)(Program, char*)>("hiprtcGetCode");
  return fn != nullptr ? fn(prog, code) : kInternalError;
}

// Test controls: programs created and not yet destroyed; compilations since the library loaded.
HIPRTC_EXPORT long hiprtc_standin_live_programs() {
  return g_live_programs.load();
}
HIPRTC_EXPORT long hiprtc_standin_compiles() {
  return g_compiles.load();
}
