// Test-only NVRTC that exports the nine required entry points and not the cubin pair, so the
// module compiles in PTX mode. Every call is forwarded to the real NVRTC of the toolkit.
// WISPEN_TEST_NVRTC_VERSION="M.m" makes it report another version, which changes the cache
// file names and the versioned toolkit directory without installing a second toolkit.
#include <dlfcn.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#define SHIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

void* real_symbol(const char* name) {
  static void* library = [] {
    void* handle = dlopen("libnvrtc.so.13", RTLD_NOW | RTLD_LOCAL);
    return handle != nullptr ? handle : dlopen("libnvrtc.so", RTLD_NOW | RTLD_LOCAL);
  }();
  return library != nullptr ? dlsym(library, name) : nullptr;
}

template <typename Fn>
Fn real(const char* name) {
  return reinterpret_cast<Fn>(real_symbol(name));
}

constexpr int kInternalError = 11;  // NVRTC's "internal error" result

}  // namespace

SHIM_EXPORT int nvrtcVersion(int* major, int* minor) {
  if (const char* text = std::getenv("WISPEN_TEST_NVRTC_VERSION")) {
    return std::sscanf(text, "%d.%d", major, minor) == 2 ? 0 : kInternalError;
  }
  auto fn = real<int (*)(int*, int*)>("nvrtcVersion");
  return fn != nullptr ? fn(major, minor) : kInternalError;
}

SHIM_EXPORT const char* nvrtcGetErrorString(int result) {
  auto fn = real<const char* (*)(int)>("nvrtcGetErrorString");
  return fn != nullptr ? fn(result) : "shim: no real NVRTC";
}

SHIM_EXPORT int nvrtcCreateProgram(void** prog, const char* src, const char* name, int n,
                                   const char* const* headers, const char* const* names) {
  auto fn =
      real<int (*)(void**, const char*, const char*, int, const char* const*, const char* const*)>(
          "nvrtcCreateProgram");
  return fn != nullptr ? fn(prog, src, name, n, headers, names) : kInternalError;
}

SHIM_EXPORT int nvrtcDestroyProgram(void** prog) {
  auto fn = real<int (*)(void**)>("nvrtcDestroyProgram");
  return fn != nullptr ? fn(prog) : kInternalError;
}

SHIM_EXPORT int nvrtcCompileProgram(void* prog, int n, const char* const* options) {
  auto fn = real<int (*)(void*, int, const char* const*)>("nvrtcCompileProgram");
  return fn != nullptr ? fn(prog, n, options) : kInternalError;
}

SHIM_EXPORT int nvrtcGetProgramLogSize(void* prog, std::size_t* size) {
  auto fn = real<int (*)(void*, std::size_t*)>("nvrtcGetProgramLogSize");
  return fn != nullptr ? fn(prog, size) : kInternalError;
}

SHIM_EXPORT int nvrtcGetProgramLog(void* prog, char* log) {
  auto fn = real<int (*)(void*, char*)>("nvrtcGetProgramLog");
  return fn != nullptr ? fn(prog, log) : kInternalError;
}

SHIM_EXPORT int nvrtcGetPTXSize(void* prog, std::size_t* size) {
  auto fn = real<int (*)(void*, std::size_t*)>("nvrtcGetPTXSize");
  return fn != nullptr ? fn(prog, size) : kInternalError;
}

SHIM_EXPORT int nvrtcGetPTX(void* prog, char* ptx) {
  auto fn = real<int (*)(void*, char*)>("nvrtcGetPTX");
  return fn != nullptr ? fn(prog, ptx) : kInternalError;
}
