// Test helpers (see kernel_test_support.h).
#include "kernel_test_support.h"

#include <dlfcn.h>

#include <cstddef>
#include <stdexcept>

namespace wispen::kernel_exec::testing {
namespace {

struct Nvrtc {
  int (*Version)(int*, int*) = nullptr;
  int (*CreateProgram)(void**, const char*, const char*, int, const char* const*,
                       const char* const*) = nullptr;
  int (*DestroyProgram)(void**) = nullptr;
  int (*CompileProgram)(void*, int, const char* const*) = nullptr;
  int (*GetProgramLogSize)(void*, std::size_t*) = nullptr;
  int (*GetProgramLog)(void*, char*) = nullptr;
  int (*GetPTXSize)(void*, std::size_t*) = nullptr;
  int (*GetPTX)(void*, char*) = nullptr;
  int (*GetCUBINSize)(void*, std::size_t*) = nullptr;
  int (*GetCUBIN)(void*, char*) = nullptr;
  int (*AddNameExpression)(void*, const char*) = nullptr;
  int (*GetLoweredName)(void*, const char*, const char**) = nullptr;
  bool usable = false;
};

const Nvrtc& nvrtc() {
  static const Nvrtc api = [] {
    Nvrtc n;
    // RTLD_NOW makes unresolved symbols fail here rather than at a later call, and RTLD_LOCAL
    // keeps the library's symbols out of global lookup. The handle is never closed, so the bound
    // pointers stay valid.
    void* h = dlopen(WISPEN_NVRTC_STANDIN_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!h) return n;
    // The slot's own type supplies the cast, so each signature is written only once, in the
    // struct.
    auto bind = [h](const char* name, auto* slot) {
      *slot = reinterpret_cast<std::remove_reference_t<decltype(*slot)>>(dlsym(h, name));
      return *slot != nullptr;
    };
    n.usable = bind("nvrtcVersion", &n.Version) && bind("nvrtcCreateProgram", &n.CreateProgram) &&
               bind("nvrtcDestroyProgram", &n.DestroyProgram) &&
               bind("nvrtcCompileProgram", &n.CompileProgram) &&
               bind("nvrtcGetProgramLogSize", &n.GetProgramLogSize) &&
               bind("nvrtcGetProgramLog", &n.GetProgramLog) &&
               bind("nvrtcGetPTXSize", &n.GetPTXSize) && bind("nvrtcGetPTX", &n.GetPTX) &&
               bind("nvrtcGetCUBINSize", &n.GetCUBINSize) && bind("nvrtcGetCUBIN", &n.GetCUBIN) &&
               bind("nvrtcAddNameExpression", &n.AddNameExpression) &&
               bind("nvrtcGetLoweredName", &n.GetLoweredName);
    int major = 0, minor = 0;
    // The short circuit keeps Version from being called through a null pointer. Binding alone is
    // not enough: the call must succeed and report a positive major version.
    n.usable = n.usable && n.Version(&major, &minor) == 0 && major > 0;
    return n;
  }();
  return api;
}

}  // namespace

std::vector<std::string> default_options() {
  return {"--gpu-architecture=sm_86", "-I/usr/local/cuda/include", "--std=c++14"};
}

bool nvrtc_available() {
  return nvrtc().usable;
}

CompileResult compile_cuda(const std::string& source, const std::string& name,
                           const std::vector<std::string>& options, const std::string& expression) {
  const Nvrtc& nv = nvrtc();
  CompileResult out;
  void* prog = nullptr;
  out.result = nv.CreateProgram(&prog, source.c_str(), (name + ".cu").c_str(), 0, nullptr, nullptr);
  if (out.result != 0) return out;
  // NVRTC accepts name expressions only before the program is compiled.
  if (!expression.empty()) nv.AddNameExpression(prog, expression.c_str());
  // These pointers borrow from the strings in options, which outlive the compile call.
  std::vector<const char*> opts;
  for (const auto& o : options) opts.push_back(o.c_str());
  out.result = nv.CompileProgram(prog, static_cast<int>(opts.size()), opts.data());
  std::size_t n = 0;
  // The log is fetched whether or not compilation succeeded, since load_cuda puts it into its
  // exception.
  nv.GetProgramLogSize(prog, &n);
  out.log.assign(n, '\0');
  nv.GetProgramLog(prog, out.log.data());
  if (out.result == 0) {
    nv.GetPTXSize(prog, &n);
    out.image.resize(n);
    nv.GetPTX(prog, reinterpret_cast<char*>(out.image.data()));
    // A missing cubin is not an error; the vector simply stays empty.
    if (nv.GetCUBINSize(prog, &n) == 0 && n > 0) {
      out.cubin.resize(n);
      nv.GetCUBIN(prog, reinterpret_cast<char*>(out.cubin.data()));
    }
    // The lowered name is owned by the program, so it is copied into the result before the program
    // is destroyed.
    const char* lowered = nullptr;
    if (!expression.empty() && nv.GetLoweredName(prog, expression.c_str(), &lowered) == 0)
      out.lowered = lowered;
  }
  nv.DestroyProgram(&prog);
  return out;
}

std::shared_ptr<Module> load_cuda(const std::string& source,
                                  const std::vector<std::string>& options, Build build) {
  CompileResult c = compile_cuda(source, "test_kernel", options);
  // Throwing lets a function that returns a value abort the test; GoogleTest reports the uncaught
  // exception as a failure.
  if (c.result != 0) throw std::runtime_error("NVRTC refused the test kernel:\n" + c.log);
  Outcome o;
  auto module = Module::load(c.image.data(), &o, build);
  if (!module) throw std::runtime_error("executor refused the test kernel:\n" + o.message);
  return module;
}

// With y and z fixed at 1, threadIdx.x alone identifies a thread within its block.
LaunchConfig grid1d(unsigned blocks, unsigned threads, std::size_t shared) {
  return LaunchConfig{Dim3{blocks, 1, 1}, Dim3{threads, 1, 1}, shared};
}

}  // namespace wispen::kernel_exec::testing
