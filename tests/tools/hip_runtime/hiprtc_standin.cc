// hipRTC for machines without an AMD GPU: the nine entry points the module binds, forwarded to
// the real hipRTC (WISPEN_REAL_HIPRTC_PATH, else Debian 12's libamdhip64.so.5, where ROCm 5
// keeps it). Without a GPU hipRTC refuses a program that names no target, so a compilation
// without an --offload-arch option gets the stand-in device's, WISPEN_TEST_HIPRTC_ARCH or
// gfx90a. Logs, refusals and code objects are the real compiler's. When no real hipRTC loads,
// every call returns 7 (internal error) and the version is 0.0. Two test controls count the
// programs alive and the compilations asked for.
#include <dlfcn.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Program = void*;
constexpr int kInternalError = 7;
std::atomic<long> g_live_programs{0};
std::atomic<long> g_compiles{0};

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
  if (r == 0) ++g_live_programs;
  return r;
}
HIPRTC_EXPORT int hiprtcDestroyProgram(Program* prog) {
  auto fn = real<int (*)(Program*)>("hiprtcDestroyProgram");
  if (fn == nullptr) return kInternalError;
  const int r = fn(prog);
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
  return fn(prog, static_cast<int>(all.size()), all.data());
}
HIPRTC_EXPORT int hiprtcGetProgramLogSize(Program prog, std::size_t* size) {
  auto fn = real<int (*)(Program, std::size_t*)>("hiprtcGetProgramLogSize");
  return fn != nullptr ? fn(prog, size) : kInternalError;
}
HIPRTC_EXPORT int hiprtcGetProgramLog(Program prog, char* log) {
  auto fn = real<int (*)(Program, char*)>("hiprtcGetProgramLog");
  return fn != nullptr ? fn(prog, log) : kInternalError;
}
HIPRTC_EXPORT int hiprtcGetCodeSize(Program prog, std::size_t* size) {
  auto fn = real<int (*)(Program, std::size_t*)>("hiprtcGetCodeSize");
  return fn != nullptr ? fn(prog, size) : kInternalError;
}
HIPRTC_EXPORT int hiprtcGetCode(Program prog, char* code) {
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
