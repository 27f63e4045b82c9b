// Kernel heads: qualifier, launch bounds, parameters and the dynamic shared array.
#include "codegen/kernel_def.h"

#include <gtest/gtest.h>

#include <string>

#include "codegen/cuda_backend.h"

namespace wispen::codegen {
namespace {

// Renders kernel heads from KernelDef fields and compares the whole string, so a changed space,
// qualifier or newline fails a test. Fields and parameters are set first and head() is called
// last, since it formats what the object holds at that moment. The last test swaps in a derived
// dialect to show that the extra parameters and the shared declaration come from the backend and
// not from KernelDef.
TEST(KernelDef, FullHead) {
  KernelDef k("k", cuda_backend());
  k.max_threads = 256;
  k.add_input("float2", "x");
  k.add_output("float2", "y");
  k.add_scalar("int", "n");
  k.set_shared("float2", "smem");
  EXPECT_EQ(k.head(),
            "extern \"C\" __global__ void __launch_bounds__(256) k(const float2* __restrict__ x, "
            "float2* __restrict__ y, int n) {\n"
            "  extern __shared__ float2 smem[];\n");
  EXPECT_EQ(k.name(), "k");
  ASSERT_EQ(k.params().size(), 3u);
  EXPECT_EQ(k.params()[1].kind, KernelParam::kOutput);
}

TEST(KernelDef, LaunchBoundsAndParameterCases) {
  struct Case {
    unsigned max_threads;
    int min_blocks;
    const char* want;
  };
  // The attribute depends on max_threads alone: {0, 4} prints none, although min_blocks is set.
  // The second argument appears for a positive min_blocks, so 0 and the default -1 both give the
  // one-argument form.
  const Case cases[] = {
      {0, -1, "extern \"C\" __global__ void wispen_k() {\n"},
      {0, 4, "extern \"C\" __global__ void wispen_k() {\n"},
      {128, 2, "extern \"C\" __global__ void __launch_bounds__(128, 2) wispen_k() {\n"},
      {128, 0, "extern \"C\" __global__ void __launch_bounds__(128) wispen_k() {\n"},
      {1024, -1, "extern \"C\" __global__ void __launch_bounds__(1024) wispen_k() {\n"},
  };
  for (const Case& c : cases) {
    KernelDef k("wispen_k", cuda_backend());
    EXPECT_EQ(k.min_blocks, -1);
    k.max_threads = c.max_threads;
    k.min_blocks = c.min_blocks;
    EXPECT_EQ(k.head(), c.want);
  }
}

TEST(KernelDef, ParametersInOrderAndSharedNeedsAName) {
  KernelDef k("f", cuda_backend());
  k.add_scalar("I64", "total");
  k.add_input("cplx", "tw");
  k.add_scalar("double", "scale");
  k.set_shared("float2", "");  // a type without a name declares nothing
  EXPECT_EQ(k.head(),
            "extern \"C\" __global__ void f(I64 total, const cplx* __restrict__ tw, double scale) "
            "{\n");
}

// The head is written through the dialect only: a dialect that passes the shared array as a
// parameter and declares nothing in the body needs no change in any generator.
class ParamSharedDialect : public CudaBackend {
 public:
  // head() picks one of the two parameter hooks: this one when no shared array is named, the next
  // one when it is. Both strings bring their own leading comma, because they are appended after
  // the declared parameters.
  std::string extra_params() const override { return ", int pad"; }
  std::string extra_params_shared(std::string_view t, std::string_view n) const override {
    return ", " + std::string(t) + "* " + std::string(n);
  }
  // The returned text becomes one indented line of the body, in the place where the CUDA dialect
  // prints its extern __shared__ line.
  std::string shared_decl_in_body(std::string_view, std::string_view) const override {
    return "// shared passed in";
  }
};

TEST(KernelDef, DialectAppendsItsOwnParameters) {
  const ParamSharedDialect d;
  KernelDef with(std::string("k"), d);
  with.add_input("float", "x");
  with.set_shared("float", "sh");
  EXPECT_EQ(with.head(),
            "extern \"C\" __global__ void k(const float* __restrict__ x, float* sh) {\n"
            "  // shared passed in\n");
  KernelDef without("k", d);
  EXPECT_EQ(without.head(), "extern \"C\" __global__ void k(, int pad) {\n");
}

}  // namespace
}  // namespace wispen::codegen
