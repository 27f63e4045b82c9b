// Loading of the real NVRTC library (see real_nvrtc.h).
#include "real_nvrtc.h"

#include <dlfcn.h>

#include <cstdlib>

namespace wispen::nvrtc_standin {
namespace {

void* open_library() {
  if (const char* p = std::getenv("WISPEN_REAL_NVRTC_PATH"); p && *p)
    return dlopen(p, RTLD_NOW | RTLD_LOCAL);
  if (void* h = dlopen("/usr/local/cuda/lib64/libnvrtc.so.13", RTLD_NOW | RTLD_LOCAL)) return h;
  return dlopen("libnvrtc.so.13", RTLD_NOW | RTLD_LOCAL);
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

}  // namespace wispen::nvrtc_standin
