#include "rocm/compile.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "cuda/kernel_disk_cache.h"
#include "cuda_like/backend/gpu_error.h"
#include "rocm/context.h"
#include "rocm/hip_api.h"

namespace wispen {
namespace {

constexpr const char* kCompileFile = "src/rocm/compile";
// Source lines of this file quoted by its checked-call errors.
constexpr int kCreateLine = 97;
constexpr int kCodeSizeLine = 117;
constexpr int kCodeLine = 119;
constexpr int kGetFunctionLine = 134;

// Destroys the program on every way out of the compilation, failures included.
class ProgramGuard {
 public:
  explicit ProgramGuard(const hip_dl::HiprtcApi& rtc) : rtc_(rtc) {}
  ProgramGuard(const ProgramGuard&) = delete;
  ProgramGuard& operator=(const ProgramGuard&) = delete;
  ~ProgramGuard() {
    if (prog != nullptr) rtc_.DestroyProgram(&prog);
  }
  hip_dl::rtc_program_t prog = nullptr;

 private:
  const hip_dl::HiprtcApi& rtc_;
};

// The code object of `source` from hipRTC. The only option is "-I" + WISPEN_HIP_INCLUDE when
// that is set and not empty; hipRTC compiles for its default target (the device's).
std::vector<char> compile_code_object(const hip_dl::HiprtcApi& rtc, const std::string& source,
                                      const std::string& name) {
  ProgramGuard guard(rtc);
  hip_dl::rtc_program_t& prog = guard.prog;
  // The checked calls are quoted in their messages as written: keep each on one line.
  // clang-format off
  WISPEN_CHECK_HIPRTC(kCreateLine, rtc.CreateProgram(&prog, source.c_str(), (name + ".hip").c_str(), 0, nullptr, nullptr));
  // clang-format on
  std::vector<std::string> options;
  if (const char* include = std::getenv("WISPEN_HIP_INCLUDE");
      include != nullptr && *include != '\0') {
    options.push_back(std::string("-I") + include);
  }
  std::vector<const char*> option_ptrs;
  for (const std::string& o : options) option_ptrs.push_back(o.c_str());
  if (rtc.CompileProgram(prog, static_cast<int>(option_ptrs.size()),
                         option_ptrs.empty() ? nullptr : option_ptrs.data()) != 0) {
    std::size_t log_size = 0;
    rtc.GetProgramLogSize(prog, &log_size);
    std::string log(log_size, '\0');
    if (log_size > 0) rtc.GetProgramLog(prog, log.data());
    while (!log.empty() && log.back() == '\0') log.pop_back();
    throw std::runtime_error("wispen kernel compile failed:\n" + log);
  }
  std::size_t codeSize = 0;
  WISPEN_CHECK_HIPRTC(kCodeSizeLine, rtc.GetCodeSize(prog, &codeSize));
  std::vector<char> code(codeSize, '\0');
  WISPEN_CHECK_HIPRTC(kCodeLine, rtc.GetCode(prog, code.data()));
  return code;
}

}  // namespace

namespace hip_dl {

std::string hip_cache_arch(device_handle_t dev) {
  std::string arch = device_arch_string(dev);
  return arch.empty() ? std::string("gfxunknown") : arch;
}

std::string kernel_cache_file_name(std::uint64_t disk_key, const std::string& arch) {
  char name[112];
  std::snprintf(name, sizeof name, "%016llx_%s.hsaco", static_cast<unsigned long long>(disk_key),
                arch.c_str());
  return name;
}

std::string kernel_cache_path(std::uint64_t disk_key, const std::string& arch) {
  if (!cuda_dl::open_kernel_cache_folder()) return "";
  return cuda_dl::kernel_cache_root() + "/kernels/" + kernel_cache_file_name(disk_key, arch);
}

}  // namespace hip_dl

kernel_function_t compile_and_load(device_handle_t dev, const std::string& source,
                                   const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(runtime_mutex());
  const std::string cache_key = compile_cache_key(dev, name, source);
  if (kernel_function_t fn = compiled_kernel(cache_key)) return fn;
  const std::string arch = hip_dl::hip_cache_arch(dev);
  const std::string file = hip_dl::kernel_cache_file_name(kernel_disk_key(source, name), arch);

  // The cached code object runs unchecked on the device, so the folder must be the user's alone
  // (else the disk cache is off) and only a whole ELF64 file is handed to the loader, which is
  // not told its size; anything else at the name is recompiled over.
  const DiskKernel disk(file, /*cubin=*/true);
  if (kernel_function_t fn = disk.load(name)) return compile_cache_slot(cache_key) = fn;
  const std::vector<char> code = compile_code_object(hip_dl::require_hiprtc(), source, name);
  disk.store(code);

  hip_dl::module_t mod = nullptr;
  const gpu_result_t loaded = hip_dl::api().ModuleLoadData(&mod, code.data());
  if (loaded != 0) {
    throw std::runtime_error("hipModuleLoadData failed for " + name + " (" +
                             std::to_string(code.size()) + "-byte code object compiled for " +
                             arch + "): " + gpu_error_text(loaded));
  }
  kernel_function_t fn = nullptr;
  WISPEN_CHECK_GPU(kCompileFile, kGetFunctionLine,
                   ::wispen::hip_dl::api().ModuleGetFunction(&fn, mod, name.c_str()));
  compile_cache_slot(cache_key) = fn;
  return fn;
}

}  // namespace wispen
