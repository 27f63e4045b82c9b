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
#include "codegen/kernels/kernel_harness.h"
#include "gradient_test_support.h"

namespace wispen::codegen {
namespace {

struct Program {
  std::string what;
  std::string source;  // one text of every generator
};

Program program(int n, Precision prec, bool det, int kind, int power, bool db) {
  const Backend& d = cuda_backend();
  FramePlan p;
  p.prec = p.in_prec = p.out_prec = prec;
  p.n_fft = n;
  p.hop = n / 4 + 1;
  p.pad = n / 2;
  p.n_mels = 40;
  p.power = power;
  p.output_kind = db ? 3 : 2;
  p.eps = 1e-10;
  p.deterministic = det;
  FramePlan m = p;
  m.output_kind = kind;
  const int nb = n / 2 + 1, tpf = n < 256 ? 32 : 256;
  const OutputKind k = output_kind_from_code(kind);
  char what[96];
  std::snprintf(what, sizeof what, "n %d prec %d det %d kind %d power %d db %d", n, mode_code(prec),
                det ? 1 : 0, kind, power, db ? 1 : 0);
  return {what,
          test::bundle(
              {gen_stft_adjoint_kernel(p, d), gen_stft_adjoint_mode_kernel(m, d),
               gen_mel_adjoint_kernel(p, d), gen_istft_adjoint_kernel(p, d),
               gen_istft_adjoint_pre_kernel(p, d), gen_stft_adjoint_crop_kernel(p, d),
               gen_gadjpack_kernel(n, tpf, prec, d), gen_gchain_kernel(n, tpf, prec, d, k, 1e-10),
               gen_gwreal_kernel(n, tpf, prec, d), gen_giadjgather_kernel(n, tpf, prec, d),
               gen_giadjstore_kernel(n, tpf, prec, d),
               gen_meladjcoef_kernel(40, nb, tpf, prec, d, db, power, 1e-10),
               gen_meladjpack_kernel(n, 40, nb, tpf, prec, d, power)},
              prec)[0]
              .source};
}

TEST(GradientKernelCompile, EveryGeneratorOverTheShapeClasses) {
  if (!test::nvrtc_present()) GTEST_SKIP() << "no NVRTC";
  if (test::kSanitizerBuild) GTEST_SKIP() << "texts only in the sanitizer build";
  std::mt19937 gen(test::run_seed() + 41);
  // At most 32 threads (odd included); between; 256 (4096 double needs 64 KiB); Rader primes
  // 17 and 19, the last with 256 threads.
  const std::vector<std::vector<int>> classes = {{8, 27}, {48, 100}, {512, 4096}, {34, 38, 544}};
  std::vector<Program> programs;
  int i = static_cast<int>(gen() % 3);
  for (const auto& cls : classes) {
    const int n = cls[gen() % cls.size()];
    for (const Precision prec : {Precision::kFloat, Precision::kDouble}) {
      programs.push_back(
          program(n, prec, i % 2 == 0, 1 + i % 3, 1 + (i / 2) % 2, (i / 4) % 2 == 1));
      ++i;
    }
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
