// The real hipRTC as the rocm tests compile kernel texts with it: behind the wrapper, which
// passes an explicit target through.
#pragma once

#include <cstddef>
#include <string>

#include "rocm/hip_api.h"

namespace wispen::test {

// The compiler is not instrumented and the texts are the same in every build: the sanitizer
// build compiles only a token share of them.
#if defined(WISPEN_ADDRESS_SANITIZER)
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif

// What a compile's log may hold: errors only, or warnings as well.
enum class HiprtcLog { kErrorsOnly, kWarningsToo };

// Compiles `source` (named `file_name` in the log) for `arch`: "" when it compiles (and, under
// HiprtcLog::kErrorsOnly, whatever its log says), else the log or what failed.
inline std::string hiprtc_problems(const std::string& source, const std::string& arch,
                                   const char* file_name, HiprtcLog allowed) {
  hip_dl::HiprtcApi& rtc = hip_dl::require_hiprtc();
  hip_dl::rtc_program_t prog = nullptr;
  if (rtc.CreateProgram(&prog, source.c_str(), file_name, 0, nullptr, nullptr) != 0) {
    return "CreateProgram failed";
  }
  const std::string target = "--offload-arch=" + arch;
  const char* options[] = {target.c_str()};
  const bool ok = rtc.CompileProgram(prog, 1, options) == 0;
  std::size_t size = 0;
  rtc.GetProgramLogSize(prog, &size);
  std::string log(size, '\0');
  if (size > 0) rtc.GetProgramLog(prog, log.data());
  while (!log.empty() && log.back() == '\0') log.pop_back();
  rtc.DestroyProgram(&prog);
  if (!ok) return log.empty() ? "failed without a log" : log;
  return allowed == HiprtcLog::kErrorsOnly ? "" : log;
}

}  // namespace wispen::test
