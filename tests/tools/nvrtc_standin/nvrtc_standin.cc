// Stand-in NVRTC library (select it with WISPEN_NVRTC_PATH). Every program is compiled by the
// real NVRTC first, with the caller's options, so sources are validated and the log, the result
// codes and the error texts are the real compiler's; a program the real compiler refuses fails
// here in the same way. A program it accepts yields, as its "PTX" and (when the options target
// a real architecture) its "cubin", a kernel image (kernel_exec/image_format.h) carrying the
// source, the options, the in-memory headers and the kernel table read from the real PTX, which
// the stand-in CUDA driver hands to the kernel executor. The "PTX" is the image itself (text
// ending in one NUL, like PTX); the "cubin" is the image in an ELF file
// (kernel_exec/image_container.h), so that whoever checks a cubin for a whole ELF file, as the
// CUDA binding's kernel cache does, accepts it. The stand-in reports a version of its own (see
// nvrtcVersion), and the stand-in CUDA driver runs these images and refuses every other kind.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kernel_exec/image_container.h"
#include "kernel_exec/image_format.h"
#include "ptx_kernels.h"
#include "real_nvrtc.h"

namespace {

using wispen::kernel_exec::KernelImage;
using wispen::nvrtc_standin::real_nvrtc;
using wispen::nvrtc_standin::RealNvrtc;
using wispen::nvrtc_standin::RealProgram;

// NVRTC's published result codes used here.
constexpr int kSuccess = 0;
constexpr int kInvalidInput = 3;
constexpr int kInvalidProgram = 4;
constexpr int kInternalError = 11;

// Added to the real compiler's minor version in the version the stand-in reports.
constexpr int kOwnMinorBase = 900;

struct Program {
  RealProgram real = nullptr;
  KernelImage image;
  std::vector<unsigned char> encoded;  // empty until a successful compile
  std::vector<unsigned char> cubin;    // empty unless the options named a real architecture
};

Program* program_of(void* p) {
  return static_cast<Program*>(p);
}

}  // namespace

#define WISPEN_NVRTC_EXPORT extern "C" __attribute__((visibility("default")))

WISPEN_NVRTC_EXPORT const char* nvrtcGetErrorString(int result) {
  if (const RealNvrtc* nv = real_nvrtc()) return nv->GetErrorString(result);
  return result == kSuccess ? "NVRTC_SUCCESS" : "NVRTC_ERROR_INTERNAL_ERROR";
}

// The stand-in's output is not the real compiler's, so it reports a version of its own: the
// real major and kOwnMinorBase + the real minor, which no real NVRTC has. The binding's kernel
// cache names its files by the version, so files of the stand-in and of the real compiler
// never share a name. WISPEN_TEST_NVRTC_VERSION="M.m" is reported as it stands, without asking
// the real library, so a test can take the real library away and still reach those files.
WISPEN_NVRTC_EXPORT int nvrtcVersion(int* major, int* minor) {
  if (const char* text = std::getenv("WISPEN_TEST_NVRTC_VERSION"))
    return std::sscanf(text, "%d.%d", major, minor) == 2 ? kSuccess : kInternalError;
  const RealNvrtc* nv = real_nvrtc();
  if (!nv) return kInternalError;
  const int r = nv->Version(major, minor);
  if (r == kSuccess && minor != nullptr) *minor += kOwnMinorBase;
  return r;
}

WISPEN_NVRTC_EXPORT int nvrtcCreateProgram(void** prog, const char* src, const char* name,
                                           int num_headers, const char* const* headers,
                                           const char* const* include_names) {
  const RealNvrtc* nv = real_nvrtc();
  if (!nv) return kInternalError;
  if (!prog) return kInvalidProgram;
  RealProgram real = nullptr;
  const int r = nv->CreateProgram(&real, src, name, num_headers, headers, include_names);
  if (r != kSuccess) return r;
  auto* p = new Program;
  p->real = real;
  p->image.program_name = name ? name : "default_program";
  p->image.source = src;
  for (int i = 0; i < num_headers; ++i)
    p->image.headers.push_back({include_names[i] ? include_names[i] : "", headers[i]});
  *prog = p;
  return kSuccess;
}

WISPEN_NVRTC_EXPORT int nvrtcDestroyProgram(void** prog) {
  if (!prog || !*prog) return kInvalidProgram;
  Program* p = program_of(*prog);
  const int r = real_nvrtc()->DestroyProgram(&p->real);
  delete p;
  *prog = nullptr;
  return r;
}

WISPEN_NVRTC_EXPORT int nvrtcCompileProgram(void* prog, int num_options,
                                            const char* const* options) {
  if (!prog) return kInvalidProgram;
  Program* p = program_of(prog);
  const RealNvrtc* nv = real_nvrtc();
  // The caller derives its toolkit include folder from the reported version, which names no
  // installed toolkit; the real toolkit's folder comes last, so headers are still found.
  std::vector<std::string> extra;
  if (const std::string dir = wispen::nvrtc_standin::real_toolkit_include_dir(); !dir.empty())
    extra.push_back("-I" + dir);
  std::vector<const char*> all(options, options + num_options);
  for (const std::string& o : extra) all.push_back(o.c_str());
  const int r = nv->CompileProgram(p->real, static_cast<int>(all.size()), all.data());
  p->encoded.clear();
  p->cubin.clear();
  if (r != kSuccess) return r;
  std::size_t n = 0;
  if (nv->GetPTXSize(p->real, &n) != kSuccess || n == 0) return kInternalError;
  std::string ptx(n, '\0');
  if (nv->GetPTX(p->real, ptx.data()) != kSuccess) return kInternalError;
  p->image.options.assign(options, options + num_options);
  p->image.kernels = wispen::nvrtc_standin::kernels_of_ptx(ptx);
  std::string error;  // texts that came in as C strings hold no NUL, so encoding cannot fail
  auto encoded = wispen::kernel_exec::encode_image(p->image, &error);
  if (!encoded) return kInternalError;
  p->encoded = std::move(*encoded);
  std::size_t cubin = 0;
  if (nv->GetCUBINSize(p->real, &cubin) == kSuccess && cubin > 0)
    p->cubin = wispen::kernel_exec::wrap_in_container(p->encoded);
  return kSuccess;
}

WISPEN_NVRTC_EXPORT int nvrtcGetProgramLogSize(void* prog, std::size_t* size) {
  if (!prog) return kInvalidProgram;
  return real_nvrtc()->GetProgramLogSize(program_of(prog)->real, size);
}

WISPEN_NVRTC_EXPORT int nvrtcGetProgramLog(void* prog, char* log) {
  if (!prog) return kInvalidProgram;
  return real_nvrtc()->GetProgramLog(program_of(prog)->real, log);
}

// Before a successful compile the real library answers (with its own error).
WISPEN_NVRTC_EXPORT int nvrtcGetPTXSize(void* prog, std::size_t* size) {
  if (!prog) return kInvalidProgram;
  Program* p = program_of(prog);
  if (p->encoded.empty()) return real_nvrtc()->GetPTXSize(p->real, size);
  if (!size) return kInvalidInput;
  *size = p->encoded.size();
  return kSuccess;
}

WISPEN_NVRTC_EXPORT int nvrtcGetPTX(void* prog, char* out) {
  if (!prog) return kInvalidProgram;
  Program* p = program_of(prog);
  if (p->encoded.empty()) return real_nvrtc()->GetPTX(p->real, out);
  if (!out) return kInvalidInput;
  std::memcpy(out, p->encoded.data(), p->encoded.size());
  return kSuccess;
}

// A cubin exists only when the options named a real architecture; otherwise the real library
// answers (a zero size).
WISPEN_NVRTC_EXPORT int nvrtcGetCUBINSize(void* prog, std::size_t* size) {
  if (!prog) return kInvalidProgram;
  Program* p = program_of(prog);
  if (p->cubin.empty()) return real_nvrtc()->GetCUBINSize(p->real, size);
  if (!size) return kInvalidInput;
  *size = p->cubin.size();
  return kSuccess;
}

WISPEN_NVRTC_EXPORT int nvrtcGetCUBIN(void* prog, char* out) {
  if (!prog) return kInvalidProgram;
  Program* p = program_of(prog);
  if (p->cubin.empty()) return real_nvrtc()->GetCUBIN(p->real, out);
  if (!out) return kInvalidInput;
  std::memcpy(out, p->cubin.data(), p->cubin.size());
  return kSuccess;
}

WISPEN_NVRTC_EXPORT int nvrtcAddNameExpression(void* prog, const char* expression) {
  if (!prog) return kInvalidProgram;
  return real_nvrtc()->AddNameExpression(program_of(prog)->real, expression);
}

WISPEN_NVRTC_EXPORT int nvrtcGetLoweredName(void* prog, const char* expression,
                                            const char** lowered) {
  if (!prog) return kInvalidProgram;
  return real_nvrtc()->GetLoweredName(program_of(prog)->real, expression, lowered);
}
