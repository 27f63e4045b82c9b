// The Griffin-Lim generators: keys, contracts, the exact body of each kernel in both precisions,
// and all four texts compiled by the real NVRTC for compute_75 and sm_86. Execution is tested
// through _nvrun (tests/python/nvrun_griffinlim_cases.py).
#include "codegen/kernels/reconstruct/griffinlim_kernels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codegen/cuda_backend.h"
#include "codegen/kernel_def.h"
#include "codegen/kernels/kernel_case_tables.h"
#include "codegen/kernels/kernel_harness.h"
#include "codegen/kernels/one_program.h"
#include "codegen/kernels/precision_shorthands.h"
#include "codegen/prelude.h"

namespace wispen::codegen {
namespace {

using test::kD;
using test::kF;
using test::one_program;

// Each source is cut into lead, head and body. The lead is matched from the front and the body
// from the back, so what lies between must equal the head that KernelDef builds and no stray text
// can pass.
TEST(GriffinLimKernels, KeysContractsAndWholeTexts) {
  const Backend& d = cuda_backend();
  // The cast to I64 comes before the multiplication, so the index is formed in 64 bits. The guard
  // covers a partly filled last block: with total 300, block 1 works on indices 256 to 299 and its
  // other 212 threads do nothing.
  const std::string index = "  I64 i = (I64)blockIdx.x * 256 + threadIdx.x;\n  if (i < total) {\n";
  const std::string mul_body =
      index +
      "    Zc[2 * i] = S[i] * ang[2 * i];\n    Zc[2 * i + 1] = S[i] * ang[2 * i + 1];\n  }\n}\n";
  // The two precisions differ in the scalar type and the square root call. Z goes into locals and
  // prev feeds ur and ui before prev is overwritten; a positive tiny keeps m above zero when ur
  // and ui are both zero.
  const auto step_body = [&](const std::string& t, const std::string& modulus) {
    return index + "    " + t + " zr = Z[2 * i], zi = Z[2 * i + 1];\n    " + t +
           " ur = zr - alpha * prev[2 * i], ui = zi - alpha * prev[2 * i + 1];\n    " + t +
           " m = " + modulus + " + tiny;\n" +
           "    ang[2 * i] = ur / m; ang[2 * i + 1] = ui / m;\n"
           "    prev[2 * i] = zr; prev[2 * i + 1] = zi;\n  }\n}\n";
  };
  struct Case {
    GeneratedKernel k;
    Precision prec;
    const char* key;
    const char* entry;
    std::vector<std::string> params;
    std::string body;
  };
  const std::vector<std::string> mul = {"S", "ang", "Zc", "total"};
  const std::vector<std::string> step = {"Z", "prev", "ang", "alpha", "tiny", "total"};
  const Case cases[] = {
      {gen_gl_mul_kernel(kD, d), kD, "gl_mul_2", "wispen_gl_mul", mul, mul_body},
      {gen_gl_mul_kernel(kF, d), kF, "gl_mul_1", "wispen_gl_mul", mul, mul_body},
      {gen_gl_step_kernel(kD, d), kD, "gl_step_2", "wispen_gl_step", step,
       step_body("double", "sqrt(ur * ur + ui * ui)")},
      {gen_gl_step_kernel(kF, d), kF, "gl_step_1", "wispen_gl_step", step,
       step_body("float", "sqrtf(ur * ur + ui * ui)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(c.k.key, c.key);
    EXPECT_EQ(c.k.launch.entry, c.entry);
    EXPECT_EQ(c.k.launch.block, 256u);
    EXPECT_EQ(c.k.launch.rows_per_block, 1u);
    EXPECT_EQ(c.k.launch.shared_bytes, 0u);
    EXPECT_EQ(c.k.launch.blocks_per_row, 0u);
    EXPECT_EQ(c.k.launch.params, c.params);
    // Precision include, prelude, head, body: no macro, no launch bound, no shared memory, nothing
    // atomic.
    const std::string lead = d.precision_include(c.prec) + codegen_prelude(d);
    // Searching backwards from position 0 can match just at the start, so this is a prefix test.
    // It is fatal because the cut below assumes the prefix.
    ASSERT_EQ(c.k.source.rfind(lead, 0), 0u);
    const std::string rest = c.k.source.substr(lead.size());
    EXPECT_EQ(rest.find("#define"), std::string::npos);
    EXPECT_EQ(rest.find("__launch_bounds__"), std::string::npos);
    EXPECT_EQ(rest.find("__shared__"), std::string::npos);
    EXPECT_EQ(rest.find("atomic"), std::string::npos);  // the same bits on every run
    // Sizes are unsigned, so a rest shorter than the body would wrap in the subtractions below.
    ASSERT_GE(rest.size(), c.body.size());
    EXPECT_EQ(rest.substr(rest.size() - c.body.size()), c.body);
    // The head declares exactly the parameters, in order, with the precision's scalar type.
    const std::string t = d.scalar_type(c.prec);
    std::string want_head;
    {
      KernelDef def(c.entry, d);
      // The four-parameter kernel reads ang and the six-parameter one writes it, so the parameter
      // count decides its side. The step both reads and writes prev, which counts as an output.
      for (const std::string& p : c.params) {
        if (p == "total") {
          def.add_scalar("I64", p);
        } else if (p == "alpha" || p == "tiny") {
          def.add_scalar(t, p);
        } else if (p == "S" || p == "Z" || (p == "ang" && c.params.size() == 4)) {
          def.add_input(t, p);
        } else {
          def.add_output(t, p);
        }
      }
      want_head = def.head();
    }
    EXPECT_EQ(rest.substr(0, rest.size() - c.body.size()), want_head);
  }
}

TEST(GriffinLimKernels, BothPrecisionsCompileWithTheRealNvrtc) {
  if (!test::nvrtc_present()) GTEST_SKIP() << "no NVRTC";
  const Backend& d = cuda_backend();
  // The kernels come from the shared table, so one added there is compiled here too.
  const std::vector<GeneratedKernel> ks = test::griffinlim_compile_table(d);
  EXPECT_EQ(test::compile_problems(one_program(ks)), "");
}

}  // namespace
}  // namespace wispen::codegen
