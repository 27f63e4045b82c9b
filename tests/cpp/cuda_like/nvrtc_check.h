// The compile check of the drivers' text tests: a generated text must compile with the module's
// own NVRTC options for both architectures the tests cover, with nothing in the log.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cuda/nvrtc_api.h"

namespace wispen::test {

struct ArchProblems {
  std::string compute_75;  // "" when the PTX compile succeeded with an empty log
  std::string sm_86;       // the same for the cubin compile
};

// Compiles `source` for compute_75 (on a second thread) and for sm_86 at the same time.
ArchProblems compile_for_both_architectures(const cuda_dl::NvrtcApi& nv, const std::string& source);

// Expects every distinct text of `texts` ((what, source) pairs, `what` naming the call in a
// failure) to compile for both architectures with nothing in the log.
void expect_texts_compile(const cuda_dl::NvrtcApi& nv,
                          const std::vector<std::pair<std::string, std::string>>& texts);

// The seed of a text test's random draw of calls: WISPEN_TEST_SEED when it is set (to replay a
// failing draw), a fresh one otherwise; printed after `what`, so that a failure can be replayed.
unsigned text_test_seed(const char* what);

}  // namespace wispen::test
