// NVIDIA's run-time compiler NVRTC as this module reaches it: a process-wide table of 11 entry
// points filled from a library found at run time, like the driver table but with its own search,
// its own mutex, and no exception when nothing is found (callers ask `nvrtc_api()` and get null).
// The pair GetCUBINSize/GetCUBIN is optional: with both present the compiler produces cubins for
// a real architecture ("sm_XY"), without them PTX text for a virtual one ("compute_XY").
#pragma once

#include <cstddef>
#include <string>

#include "common/os/dynamic_library.h"

namespace wispen::cuda_dl {

// NVRTC's result code; 0 is success.
using rtc_result_t = int;
struct RtcProgramObject;
// An NVRTC program (source, options and, after compilation, log and image).
using rtc_program_t = RtcProgramObject*;

// Row: X(member, symbol, required, return type, parameter list).
// clang-format off
#define WISPEN_NVRTC_ENTRY_POINTS(X)                                                          \
  X(Version, "nvrtcVersion", true, rtc_result_t, (int* major, int* minor))                    \
  X(GetErrorString, "nvrtcGetErrorString", true, const char*, (rtc_result_t result))          \
  X(CreateProgram, "nvrtcCreateProgram", true, rtc_result_t,                                  \
    (rtc_program_t* program, const char* source, const char* name, int header_count,          \
     const char* const* headers, const char* const* include_names))                           \
  X(DestroyProgram, "nvrtcDestroyProgram", true, rtc_result_t, (rtc_program_t* program))     \
  X(CompileProgram, "nvrtcCompileProgram", true, rtc_result_t,                                \
    (rtc_program_t program, int option_count, const char* const* options))                    \
  X(GetProgramLogSize, "nvrtcGetProgramLogSize", true, rtc_result_t,                          \
    (rtc_program_t program, std::size_t* size))                                               \
  X(GetProgramLog, "nvrtcGetProgramLog", true, rtc_result_t, (rtc_program_t program, char* log)) \
  X(GetPTXSize, "nvrtcGetPTXSize", true, rtc_result_t, (rtc_program_t program, std::size_t* size)) \
  X(GetPTX, "nvrtcGetPTX", true, rtc_result_t, (rtc_program_t program, char* ptx))           \
  X(GetCUBINSize, "nvrtcGetCUBINSize", false, rtc_result_t,                                   \
    (rtc_program_t program, std::size_t* size))                                               \
  X(GetCUBIN, "nvrtcGetCUBIN", false, rtc_result_t, (rtc_program_t program, char* cubin))
// clang-format on

// One function pointer per NVRTC entry point, in table order.
struct NvrtcApi {
#define WISPEN_NVRTC_DECLARE_MEMBER(member, symbol, required, ret, params) \
  ret(*member) params = nullptr;
  WISPEN_NVRTC_ENTRY_POINTS(WISPEN_NVRTC_DECLARE_MEMBER)
#undef WISPEN_NVRTC_DECLARE_MEMBER
};

// Text of the error thrown when a kernel must be compiled and no NVRTC can be loaded.
inline constexpr const char* kNoNvrtcMessage =
    "wispen: no usable NVRTC (libnvrtc). Install the CUDA toolkit, or set WISPEN_NVRTC_PATH to "
    "the library.";

// Resolves all entry points of `library` into `table` when the nine required ones are present
// (the optional pair only together); otherwise leaves `table` untouched and returns false.
bool resolve_nvrtc_entry_points(NvrtcApi& table, os::LibraryHandle library);

// Searches for NVRTC: the file named by WISPEN_NVRTC_PATH, then a copy already loaded under one
// of the default names (newest major first), then those names through the system search.
bool load_nvrtc(NvrtcApi& table);

// The process-wide table once a search succeeded, else null (the next call searches again).
NvrtcApi* nvrtc_api();

// The process-wide table; throws std::runtime_error(kNoNvrtcMessage) when none can be loaded.
NvrtcApi& require_nvrtc();

// True when the table compiles to cubins (both optional entry points present), false for PTX.
bool nvrtc_cubin_mode(const NvrtcApi& nv);

// NVRTC's text for `result`; call only with NVRTC loaded.
std::string rtc_error_text(rtc_result_t result);

// Throws the checked-call error of src/cuda/compile when `result` is not 0.
void check_rtc_result(rtc_result_t result, int line, const char* expression);

}  // namespace wispen::cuda_dl

// Checks an NVRTC call; the message quotes the call exactly as written at the call site.
#define WISPEN_CHECK_RTC(line, call) ::wispen::cuda_dl::check_rtc_result((call), line, #call)
