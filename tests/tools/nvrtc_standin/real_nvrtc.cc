// Loading of the real NVRTC library (see real_nvrtc.h).
#include "real_nvrtc.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

namespace wispen::nvrtc_standin {
namespace {

// Loads the NVRTC shared library at most once per process and answers questions about the file it
// came from. real_nvrtc opens it and fills a table of function pointers, which is handed out only
// when each lookup succeeded. The include folder and the identity string both start from the path
// of that loaded file, so asking for either one triggers the load. The three results sit in
// function-local statics, so a failure is remembered too and is not tried again.
void* open_library() {
  // A non-empty variable is final: if that path does not load, the result is null and the default
  // places are not tried.
  if (const char* p = std::getenv("WISPEN_REAL_NVRTC_PATH"); p && *p)
    return dlopen(p, RTLD_NOW | RTLD_LOCAL);
  if (void* h = dlopen("/usr/local/cuda/lib64/libnvrtc.so.13", RTLD_NOW | RTLD_LOCAL)) return h;
  return dlopen("libnvrtc.so.13", RTLD_NOW | RTLD_LOCAL);
}

// The real path of the loaded library's file, or "".
std::string library_file(const RealNvrtc* nv) {
  // dladdr maps the address of a bound function back to the file it was loaded from, which also
  // works when the library was found by name alone. canonical then resolves symbolic links.
  Dl_info info;
  if (!nv || dladdr(reinterpret_cast<void*>(nv->Version), &info) == 0 || !info.dli_fname) return "";
  std::error_code ignored;
  return std::filesystem::canonical(info.dli_fname, ignored).string();
}

template <class F>
bool bind(void* library, const char* name, F* slot) {
  *slot = reinterpret_cast<F>(dlsym(library, name));
  return *slot != nullptr;
}

}  // namespace

const RealNvrtc* real_nvrtc() {
  static const RealNvrtc* loaded = []() -> const RealNvrtc* {
    void* h = open_library();
    if (!h) return nullptr;
    // Static because callers keep a pointer to it. The library handle is not closed, so the
    // function pointers stay valid.
    static RealNvrtc api;
    const bool ok = bind(h, "nvrtcVersion", &api.Version) &&
                    bind(h, "nvrtcGetErrorString", &api.GetErrorString) &&
                    bind(h, "nvrtcCreateProgram", &api.CreateProgram) &&
                    bind(h, "nvrtcDestroyProgram", &api.DestroyProgram) &&
                    bind(h, "nvrtcCompileProgram", &api.CompileProgram) &&
                    bind(h, "nvrtcGetProgramLogSize", &api.GetProgramLogSize) &&
                    bind(h, "nvrtcGetProgramLog", &api.GetProgramLog) &&
                    bind(h, "nvrtcGetPTXSize", &api.GetPTXSize) &&
                    bind(h, "nvrtcGetPTX", &api.GetPTX) &&
                    bind(h, "nvrtcGetCUBINSize", &api.GetCUBINSize) &&
                    bind(h, "nvrtcGetCUBIN", &api.GetCUBIN) &&
                    bind(h, "nvrtcAddNameExpression", &api.AddNameExpression) &&
                    bind(h, "nvrtcGetLoweredName", &api.GetLoweredName);
    return ok ? &api : nullptr;
  }();
  return loaded;
}

std::string real_toolkit_include_dir() {
  static const std::string dir = []() -> std::string {
    const std::string file = library_file(real_nvrtc());
    if (file.empty()) return "";
    std::error_code ignored;
    const std::filesystem::path include =
        std::filesystem::path(file).parent_path().parent_path() / "include";
    return std::filesystem::is_directory(include, ignored) ? include.string() : "";
  }();
  return dir;
}

std::string real_library_identity() {
  static const std::string identity = []() -> std::string {
    const RealNvrtc* nv = real_nvrtc();
    const std::string file = library_file(nv);
    struct stat st {};
    int major = 0, minor = 0;
    // The empty test must come first: library_file gives "" for a null nv, so nv->Version is
    // reached only with a loaded library.
    if (file.empty() || stat(file.c_str(), &st) != 0 || nv->Version(&major, &minor) != 0) return "";
    return file + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(major) + "." +
           std::to_string(minor);
  }();
  return identity;
}

}  // namespace wispen::nvrtc_standin
