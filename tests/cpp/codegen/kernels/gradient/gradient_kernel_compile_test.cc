// Every gradient generator's text compiles with the real NVRTC (through the stand-in NVRTC) for
// compute_75 and sm_86 with the module's options and an empty log: float and double, frame
// lengths from each class of the thread-count rule (at most 32, between 32 and 256, at least 256)
// and a Rader length, both layouts, output kinds 1 to 3, mel power 1 and 2 with and without dB.
// Shared needs above 48 KiB compile only (nothing runs here). The run seed picks the length of
// each class and spreads the modes over the programs; one program holds one text of every
// generator, and the programs compile two at a time.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "codegen/cuda_backend.h"
#include "codegen/kernels/gradient/gradient_kernels.h"
#include "codegen/kernels/kernel_case_tables.h"
#include "codegen/kernels/kernel_harness.h"
#include "gradient_test_support.h"

namespace wispen::codegen {
namespace {

struct Program {
  std::string what;
  std::string source;  // one text of every generator
};

TEST(GradientKernelCompile, EveryGeneratorOverTheShapeClasses) {
  if (!test::nvrtc_present()) GTEST_SKIP() << "no NVRTC";
  if (test::kSanitizerBuild) GTEST_SKIP() << "texts only in the sanitizer build";
  // The run seed picks the length of each class (the shared table's classes and modes).
  std::vector<Program> programs;
  for (const test::KernelGroup& g :
       test::gradient_compile_table(cuda_backend(), test::run_seed() + 41)) {
    programs.push_back({g.what, test::bundle(g.kernels, g.prec)[0].source});
  }
  std::printf("compiling %zu gradient programs\n", programs.size());
  // Two programs at a time, each compiled for both architectures.
  std::vector<std::string> problems(programs.size());
  auto compile_every_other = [&](std::size_t from) {
    for (std::size_t j = from; j < programs.size(); j += 2) {
      problems[j] = test::compile_problems(programs[j].source);
    }
  };
  std::future<void> second = std::async(std::launch::async, compile_every_other, 1);
  compile_every_other(0);
  second.get();
  for (std::size_t j = 0; j < programs.size(); ++j) {
    EXPECT_EQ(problems[j], "") << programs[j].what;
  }
}

}  // namespace
}  // namespace wispen::codegen
