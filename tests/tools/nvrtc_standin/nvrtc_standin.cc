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
// A compile the real NVRTC accepted before, with the same library and the very same inputs, is
// answered from its record (validated_compiles.h) instead of being compiled again.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kernel_exec/image_container.h"
#include "kernel_exec/image_format.h"
#include "ptx_kernels.h"
#include "real_nvrtc.h"
#include "validated_compiles.h"

namespace {

using wispen::kernel_exec::KernelImage;
using wispen::nvrtc_standin::CompileAnswers;
using wispen::nvrtc_standin::CompileInputs;
using wispen::nvrtc_standin::real_nvrtc;
using wispen::nvrtc_standin::RealNvrtc;
using wispen::nvrtc_standin::RealProgram;

// NVRTC's published result codes used here.
constexpr int kSuccess = 0;
constexpr int kInvalidInput = 3;
constexpr int kInvalidProgram = 4;
constexpr int kNameExpressionNotValid = 10;
constexpr int kInternalError = 11;

// Added to the real compiler's minor version in the version the stand-in reports.
constexpr int kOwnMinorBase = 900;

struct Program {
  RealProgram real = nullptr;
  KernelImage image;
  std::vector<unsigned char> encoded;    // empty until a successful compile
  std::vector<unsigned char> cubin;      // empty unless the options named a real architecture
  std::vector<std::string> expressions;  // name expressions the real program accepted
  // The answers of the last compile when they came from a record: the real program was then
  // never compiled, and the calls after the compile are answered from here.
  std::optional<CompileAnswers> recorded;
};

// What the real compiler said after compiling `p`, beside its kernels and its answer to the
// cubin size: nullopt when any answer is missing.
std::optional<CompileAnswers> answers_of(const RealNvrtc* nv, const Program* p,
                                         std::vector<wispen::kernel_exec::KernelEntry> kernels,
                                         int cubin_size_result, std::size_t cubin_size) {
  CompileAnswers a;
  a.kernels = std::move(kernels);
  a.cubin_size_result = cubin_size_result;
  a.cubin_size = cubin_size;
  std::size_t log_size = 0;
  if (nv->GetProgramLogSize(p->real, &log_size) != kSuccess) return std::nullopt;
  a.log.assign(log_size, '\0');
  if (log_size > 0 && nv->GetProgramLog(p->real, a.log.data()) != kSuccess) return std::nullopt;
  for (const std::string& e : p->expressions) {
    const char* lowered = nullptr;
    if (nv->GetLoweredName(p->real, e.c_str(), &lowered) != kSuccess || !lowered)
      return std::nullopt;
    a.lowered_names.push_back(lowered);
  }
  return a;
}

// Makes the image (and the cubin, when the compile made one) that the stand-in hands out.
int make_image(Program* p, const char* const* options, int num_options,
               std::vector<wispen::kernel_exec::KernelEntry> kernels, bool with_cubin) {
  p->image.options.assign(options, options + num_options);
  p->image.kernels = std::move(kernels);
  std::string error;  // texts that came in as C strings hold no NUL, so encoding cannot fail
  auto encoded = wispen::kernel_exec::encode_image(p->image, &error);
  if (!encoded) return kInternalError;
  p->encoded = std::move(*encoded);
  if (with_cubin) p->cubin = wispen::kernel_exec::wrap_in_container(p->encoded);
  return kSuccess;
}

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
  p->encoded.clear();
  p->cubin.clear();
  p->recorded.reset();
  CompileInputs inputs;
  inputs.library = wispen::nvrtc_standin::real_library_identity();
  if (!inputs.library.empty()) {
    inputs.program_name = p->image.program_name;
    inputs.source = p->image.source;
    inputs.headers = p->image.headers;
    inputs.options.assign(all.begin(), all.end());
    inputs.expressions = p->expressions;
    if (auto found = wispen::nvrtc_standin::find_validated(inputs)) {
      const int made = make_image(p, options, num_options, found->kernels, found->cubin_size > 0);
      if (made == kSuccess) p->recorded = std::move(found);
      return made;
    }
  }
  const int r = nv->CompileProgram(p->real, static_cast<int>(all.size()), all.data());
  if (r != kSuccess) return r;
  std::size_t n = 0;
  if (nv->GetPTXSize(p->real, &n) != kSuccess || n == 0) return kInternalError;
  std::string ptx(n, '\0');
  if (nv->GetPTX(p->real, ptx.data()) != kSuccess) return kInternalError;
  auto kernels = wispen::nvrtc_standin::kernels_of_ptx(ptx);
  std::size_t cubin = 0;
  const int cubin_result = nv->GetCUBINSize(p->real, &cubin);
  if (!inputs.library.empty())
    if (auto answers = answers_of(nv, p, kernels, cubin_result, cubin))
      wispen::nvrtc_standin::keep_validated(inputs, *answers);
  const bool with_cubin = cubin_result == kSuccess && cubin > 0;
  return make_image(p, options, num_options, std::move(kernels), with_cubin);
}

WISPEN_NVRTC_EXPORT int nvrtcGetProgramLogSize(void* prog, std::size_t* size) {
  if (!prog) return kInvalidProgram;
  Program* p = program_of(prog);
  if (!p->recorded) return real_nvrtc()->GetProgramLogSize(p->real, size);
  if (!size) return kInvalidInput;
  *size = p->recorded->log.size();
  return kSuccess;
}

WISPEN_NVRTC_EXPORT int nvrtcGetProgramLog(void* prog, char* log) {
  if (!prog) return kInvalidProgram;
  Program* p = program_of(prog);
  if (!p->recorded) return real_nvrtc()->GetProgramLog(p->real, log);
  if (!log) return kInvalidInput;
  std::memcpy(log, p->recorded->log.data(), p->recorded->log.size());
  return kSuccess;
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
  if (p->cubin.empty() && p->recorded) {
    if (!size) return kInvalidInput;
    *size = 0;
    return p->recorded->cubin_size_result;
  }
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
  Program* p = program_of(prog);
  const int r = real_nvrtc()->AddNameExpression(p->real, expression);
  if (r == kSuccess) p->expressions.push_back(expression);
  return r;
}

WISPEN_NVRTC_EXPORT int nvrtcGetLoweredName(void* prog, const char* expression,
                                            const char** lowered) {
  if (!prog) return kInvalidProgram;
  Program* p = program_of(prog);
  if (!p->recorded) return real_nvrtc()->GetLoweredName(p->real, expression, lowered);
  if (!expression || !lowered) return kInvalidInput;
  for (std::size_t i = 0; i < p->expressions.size(); ++i) {
    if (p->expressions[i] == expression) {
      *lowered = p->recorded->lowered_names[i].c_str();
      return kSuccess;
    }
  }
  return kNameExpressionNotValid;
}
