// Compiles the real NVRTC accepted, kept in the kernel tools' cache folder
// (kernel_exec/cache_files.h). Every test process of a run hands the real compiler the same
// generated programs again, and the real compiles took most of those tests' time. An entry is
// found only by the whole of what went into its compile: the real library (file, size,
// modification time and version), the program's name, source and headers, the options and the
// name expressions, compared in full, not by hash alone. It holds what the compile answered:
// the log, the kernel table of the PTX, the cubin size and the lowered names. Programs the real
// compiler refuses are not kept, so a refusal always comes from the real compiler itself.
#ifndef WISPEN_TESTS_TOOLS_NVRTC_STANDIN_VALIDATED_COMPILES_H
#define WISPEN_TESTS_TOOLS_NVRTC_STANDIN_VALIDATED_COMPILES_H

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "kernel_exec/image_format.h"

namespace wispen::nvrtc_standin {

struct CompileInputs {
  std::string library;  // real_library_identity()
  std::string program_name;
  std::string source;
  std::vector<kernel_exec::ProgramHeader> headers;
  std::vector<std::string> options;      // as handed to the real compiler
  std::vector<std::string> expressions;  // name expressions, in the order they were added
};

struct CompileAnswers {
  std::string log;  // the real log buffer, its NUL included
  std::vector<kernel_exec::KernelEntry> kernels;
  int cubin_size_result = 0;
  std::size_t cubin_size = 0;
  std::vector<std::string> lowered_names;  // one per expression
};

std::optional<CompileAnswers> find_validated(const CompileInputs& inputs);
void keep_validated(const CompileInputs& inputs, const CompileAnswers& answers);

}  // namespace wispen::nvrtc_standin

#endif
