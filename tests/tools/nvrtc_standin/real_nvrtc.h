// The real NVRTC library, loaded on first use: WISPEN_REAL_NVRTC_PATH when set, else
// /usr/local/cuda/lib64/libnvrtc.so.13, else libnvrtc.so.13 through the normal library search.
#ifndef WISPEN_TESTS_TOOLS_NVRTC_STANDIN_REAL_NVRTC_H
#define WISPEN_TESTS_TOOLS_NVRTC_STANDIN_REAL_NVRTC_H

#include <cstddef>
#include <string>

namespace wispen::nvrtc_standin {

using RealProgram = void*;

// Entry points of the real library, with the signatures NVRTC publishes (results are its codes).
struct RealNvrtc {
  int (*Version)(int*, int*);
  const char* (*GetErrorString)(int);
  int (*CreateProgram)(RealProgram*, const char*, const char*, int, const char* const*,
                       const char* const*);
  int (*DestroyProgram)(RealProgram*);
  int (*CompileProgram)(RealProgram, int, const char* const*);
  int (*GetProgramLogSize)(RealProgram, std::size_t*);
  int (*GetProgramLog)(RealProgram, char*);
  int (*GetPTXSize)(RealProgram, std::size_t*);
  int (*GetPTX)(RealProgram, char*);
  int (*GetCUBINSize)(RealProgram, std::size_t*);
  int (*GetCUBIN)(RealProgram, char*);
  int (*AddNameExpression)(RealProgram, const char*);
  int (*GetLoweredName)(RealProgram, const char*, const char**);
};

// The loaded library, or null when it cannot be loaded or lacks an entry point.
const RealNvrtc* real_nvrtc();

// The include folder of the toolkit the loaded library belongs to (<toolkit>/include beside its
// lib64 folder), or "" when there is no such folder.
std::string real_toolkit_include_dir();

// What tells the loaded library apart from any other: its file's path, size and modification
// time, and its version; "" when no library is loaded.
std::string real_library_identity();

}  // namespace wispen::nvrtc_standin

#endif
