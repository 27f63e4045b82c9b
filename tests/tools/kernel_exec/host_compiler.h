// Compiles a kernel program for the host: the rewritten source with the shim forced in front and
// the module entry points behind, built by the host C++ compiler into a shared object, and kept
// in an on-disk cache keyed by a hash of everything that goes into the build (compiler, flags,
// shim, source, headers), so each distinct program is compiled once per machine and user.
//
// The compiler is WISPEN_KERNEL_EXEC_CXX when set, else clang++ when on the PATH, else g++.
// clang++ is preferred because of -fno-strict-float-cast-overflow: with it, float-to-integer
// conversions saturate and give 0 for NaN, as the GPU's do; under g++ they give the x86 result.
// The cache directory is WISPEN_KERNEL_EXEC_CACHE when set, else $XDG_CACHE_HOME/wispen/
// kernel_exec, else ~/.cache/wispen/kernel_exec; files appear there only by an atomic rename.
#ifndef WISPEN_TESTS_TOOLS_KERNEL_EXEC_HOST_COMPILER_H
#define WISPEN_TESTS_TOOLS_KERNEL_EXEC_HOST_COMPILER_H

#include <optional>
#include <string>
#include <vector>

#include "cache_files.h"
#include "image_format.h"

namespace wispen::kernel_exec {

struct HostBuild {
  Dialect dialect = Dialect::cuda;
  std::string program_name;
  std::string source;  // already rewritten for the host
  std::vector<std::string> options;
  std::vector<ProgramHeader> headers;
  std::vector<std::string> entry_expressions;  // kernel i: C++ expression naming its function
  // The counting build (shim/wkx_counting.h): every access of the kernel code instrumented, no
  // vectorisation (so that each source access stays one access); clang++ only. Cached apart.
  bool counting = false;
};

// The host compiler in use.
std::string host_compiler();

// Host compiler flags that the runtime-compiler options ask for (macros, language standard,
// __CUDA_ARCH__, contraction), in order.
std::vector<std::string> translate_options(Dialect dialect,
                                           const std::vector<std::string>& options);

// Path of the compiled shared object, or nullopt with the compiler's output in `error`.
std::optional<std::string> build_for_host(const HostBuild& build, std::string* error);

}  // namespace wispen::kernel_exec

#endif
