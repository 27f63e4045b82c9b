/*
 * Feeds kernel texts to NVRTC and turns each outcome into a string that a test compares with the
 * empty one. Each distinct text is compiled as PTX on a helper thread and as a cubin on the
 * calling thread; both results are in before the expectations run, so the calling thread does all
 * the reporting to gtest. A separate helper picks and prints the seed for random draws.
 */
#include "nvrtc_check.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "cuda/nvrtc_compile.h"

namespace wispen::test {
namespace {

// "" when `source` compiles for the architecture with an empty log, else what NVRTC said.
std::string compile_problem(const cuda_dl::NvrtcApi& nv, const std::string& source, bool real,
                            int major, int minor) {
  cuda_dl::rtc_program_t prog = nullptr;
  if (nv.CreateProgram(&prog, source.c_str(), "driver_text.cu", 0, nullptr, nullptr) != 0) {
    return "CreateProgram failed";
  }
  const std::vector<std::string> options = cuda_dl::nvrtc_options(real, major, minor);
  std::vector<const char*> texts;
  for (const std::string& o : options) texts.push_back(o.c_str());
  const bool ok = nv.CompileProgram(prog, static_cast<int>(texts.size()), texts.data()) == 0;
  std::size_t size = 0;
  nv.GetProgramLogSize(prog, &size);
  std::string log(size, '\0');
  if (size > 0) nv.GetProgramLog(prog, log.data());
  nv.DestroyProgram(&prog);
  if (!ok) return "refused: " + log;
  // NVRTC counts the closing NUL in the log size, so even an empty log holds one character. The
  // explicit length 3 keeps the NUL in the set; read as a C string, the literal would end there.
  return log.find_first_not_of(std::string("\0 \n", 3)) == std::string::npos ? "" : "log: " + log;
}

}  // namespace

ArchProblems compile_for_both_architectures(const cuda_dl::NvrtcApi& nv,
                                            const std::string& source) {
  ArchProblems problems;
  std::thread ptx([&] { problems.compute_75 = compile_problem(nv, source, false, 7, 5); });
  problems.sm_86 = compile_problem(nv, source, true, 8, 6);
  // The thread writes into the local problems by reference, so it has to finish before the return.
  ptx.join();
  return problems;
}

void expect_texts_compile(const cuda_dl::NvrtcApi& nv,
                          const std::vector<std::pair<std::string, std::string>>& texts) {
  std::set<std::string> compiled;
  for (const auto& [what, source] : texts) {
    // A repeated text is compiled once, and a failure carries the name of its first occurrence.
    if (!compiled.insert(source).second) continue;
    const ArchProblems problems = compile_for_both_architectures(nv, source);
    EXPECT_EQ(problems.compute_75, "") << what << " compute_75";
    EXPECT_EQ(problems.sm_86, "") << what << " sm_86";
  }
}

unsigned text_test_seed(const char* what) {
  const char* fixed = std::getenv("WISPEN_TEST_SEED");
  const unsigned seed = fixed != nullptr ? static_cast<unsigned>(std::strtoul(fixed, nullptr, 10))
                                         : std::random_device{}();
  std::printf("%s: seed %u\n", what, seed);
  return seed;
}

}  // namespace wispen::test
