// Helpers of the executor tests: the stand-in NVRTC (loaded by path, as the CUDA binding loads
// it), compiling a CUDA source into a loaded module, and launching with typed arguments.
#ifndef WISPEN_TESTS_TOOLS_KERNEL_EXEC_TESTS_KERNEL_TEST_SUPPORT_H
#define WISPEN_TESTS_TOOLS_KERNEL_EXEC_TESTS_KERNEL_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kernel_exec/executor.h"

namespace wispen::kernel_exec::testing {

// Options the CUDA binding passes (architecture of the stand-in device, C++14).
std::vector<std::string> default_options();

struct CompileResult {
  int result = 0;  // NVRTC result code
  std::string log;
  std::vector<unsigned char> image;  // the "PTX" on success
  std::vector<unsigned char> cubin;  // the "cubin" on success, when the options ask for one
  std::string lowered;               // the lowered name of `expression`, when one was given
};

// Whether the stand-in NVRTC and the real NVRTC behind it load.
bool nvrtc_available();

// Compiles through the stand-in NVRTC, with the name expression `expression` unless it is "".
CompileResult compile_cuda(const std::string& source, const std::string& name,
                           const std::vector<std::string>& options = default_options(),
                           const std::string& expression = "");

// Compiles and loads; fails the test (fatal) on any error.
std::shared_ptr<Module> load_cuda(const std::string& source,
                                  const std::vector<std::string>& options = default_options(),
                                  Build build = Build::plain);

// Launches `kernel` with the given argument values.
template <class... A>
Outcome run(const Kernel& kernel, LaunchConfig config, A... args) {
  void* pointers[] = {static_cast<void*>(&args)..., nullptr};
  return launch(kernel, config, pointers);
}

LaunchConfig grid1d(unsigned blocks, unsigned threads, std::size_t shared = 0);

}  // namespace wispen::kernel_exec::testing

#define REQUIRE_NVRTC()                                                                 \
  do {                                                                                  \
    if (!::wispen::kernel_exec::testing::nvrtc_available())                             \
      GTEST_SKIP() << "the real NVRTC (CUDA toolkit) is not installed on this machine"; \
  } while (0)

#endif
