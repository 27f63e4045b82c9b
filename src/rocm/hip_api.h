// The HIP runtime and AMD's run-time compiler hipRTC as this module reaches them: two
// process-wide tables of function pointers filled from libraries found at run time. Nothing of
// ROCm is linked. The runtime table throws while no usable runtime exists (and searches again
// at the next call); the compiler table is null instead, and is never loaded by a default name:
// it comes from WISPEN_HIPRTC_PATH or from a hipRTC library already loaded in the process.
#pragma once

#include <cstddef>
#include <string>

#include "common/os/dynamic_library.h"
#include "rocm/hip_entry_points.h"

namespace wispen::hip_dl {

// One function pointer per runtime entry point, in table order.
struct Api {
#define WISPEN_HIP_DECLARE_MEMBER(member, symbol, ret, params) ret(*member) params = nullptr;
  WISPEN_HIP_ENTRY_POINTS(WISPEN_HIP_DECLARE_MEMBER)
#undef WISPEN_HIP_DECLARE_MEMBER
};

// Number of runtime entry points; a usable library exports every one of them.
inline constexpr int kRuntimeEntryPointCount = 36;

// Text of the error thrown while no usable runtime can be found.
inline constexpr const char* kNoRuntimeMessage =
    "wispen: no usable HIP runtime (libamdhip64). Install the rocm-sdk wheels (pip install "
    "wispen[rocm]), a system ROCm, or set WISPEN_HIP_PATH to the library.";

// Looks the entry points up in `library` in table order (a missing one stores null); true only
// when every slot is filled. A partly filled table is the caller's to throw away.
bool resolve_entry_points(Api& table, os::LibraryHandle library);

// The search, first complete library wins: a runtime already loaded in the process under
// libamdhip64.so.7, .so.6 or .so; the file named by WISPEN_HIP_PATH; the same three names
// through the system search. Libraries that did not resolve stay loaded.
bool load_library(Api& table);

// The process-wide table, loaded on first use; throws std::runtime_error(kNoRuntimeMessage)
// while no usable runtime exists, searching again at every call until one is found.
Api& api();

// The process-wide table when it has been loaded, else null; never searches.
const Api* loaded_api();

// Whether some runtime library resolves completely, asked once per process with a scratch
// table; never throws and never fills the process-wide table.
bool runtime_probe();

// hipRTC's result code (0 is success) and program.
using rtc_result_t = int;
struct RtcProgramObject;
using rtc_program_t = RtcProgramObject*;

// Row: X(member, symbol, return type, parameter list); all nine are required.
// clang-format off
#define WISPEN_HIPRTC_ENTRY_POINTS(X)                                                           \
  X(Version, "hiprtcVersion", rtc_result_t, (int* major, int* minor))                          \
  X(GetErrorString, "hiprtcGetErrorString", const char*, (rtc_result_t result))                \
  X(CreateProgram, "hiprtcCreateProgram", rtc_result_t,                                        \
    (rtc_program_t* program, const char* source, const char* name, int header_count,           \
     const char* const* headers, const char* const* include_names))                            \
  X(DestroyProgram, "hiprtcDestroyProgram", rtc_result_t, (rtc_program_t* program))           \
  X(CompileProgram, "hiprtcCompileProgram", rtc_result_t,                                      \
    (rtc_program_t program, int option_count, const char* const* options))                     \
  X(GetProgramLogSize, "hiprtcGetProgramLogSize", rtc_result_t,                                \
    (rtc_program_t program, std::size_t* size))                                                \
  X(GetProgramLog, "hiprtcGetProgramLog", rtc_result_t, (rtc_program_t program, char* log))   \
  X(GetCodeSize, "hiprtcGetCodeSize", rtc_result_t, (rtc_program_t program, std::size_t* size)) \
  X(GetCode, "hiprtcGetCode", rtc_result_t, (rtc_program_t program, char* code))
// clang-format on

struct HiprtcApi {
#define WISPEN_HIPRTC_DECLARE_MEMBER(member, symbol, ret, params) ret(*member) params = nullptr;
  WISPEN_HIPRTC_ENTRY_POINTS(WISPEN_HIPRTC_DECLARE_MEMBER)
#undef WISPEN_HIPRTC_DECLARE_MEMBER
};

// Text of the error thrown when a kernel must be compiled and no hipRTC can be found.
inline constexpr const char* kNoHiprtcMessage =
    "wispen: no usable hipRTC. Set WISPEN_HIPRTC_PATH to the hipRTC library (libhiprtc.so of "
    "ROCm 6 or later, or libamdhip64.so.5 of ROCm 5), or load hipRTC before compiling.";

// Resolves the nine entry points of `library` into `table`; true only when all are present
// (otherwise `table` is left untouched).
bool resolve_hiprtc_entry_points(HiprtcApi& table, os::LibraryHandle library);

// The first library loaded in the process whose file's base name, without a leading "lib",
// starts with "hiprtc" in any case and not with "hiprtc-builtins"; null when there is none.
os::LibraryHandle find_loaded_hiprtc();

// The process-wide hipRTC table, or null when hipRTC cannot be found: WISPEN_HIPRTC_PATH, else
// find_loaded_hiprtc. A failed search is not remembered. Takes the hipRTC mutex only (lock
// order: the runtime mutex, then this one).
HiprtcApi* hiprtc_api();

// The process-wide table; throws std::runtime_error(kNoHiprtcMessage) when there is none.
HiprtcApi& require_hiprtc();

// hipRTC's text for `result`, or "unknown hipRTC error".
std::string rtc_error_text(rtc_result_t result);

// Throws the checked-call error of src/rocm/compile when `result` is not 0.
void check_rtc_result(rtc_result_t result, int line, const char* expression);

}  // namespace wispen::hip_dl

// Checks a hipRTC call; the message quotes the call exactly as written at the call site.
#define WISPEN_CHECK_HIPRTC(line, call) ::wispen::hip_dl::check_rtc_result((call), line, #call)
