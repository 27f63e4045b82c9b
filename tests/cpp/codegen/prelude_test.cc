// Preludes, padding macros and the element-wise prologues.
#include "codegen/prelude.h"

#include <gtest/gtest.h>

#include <string>

#include "codegen/cuda_backend.h"

namespace wispen::codegen {
namespace {

TEST(Prelude, PrecisionIncludeFollowsStorageThenCompute) {
  const std::string half = "#include <cuda_fp16.h>\n";
  struct Case {
    int io, compute;
    bool wants_half;
  };
  const Case cases[] = {{1, 0, true},  {0, 2, true},  {0, 1, true},  {0, 0, true},
                        {2, 1, false}, {1, 1, false}, {2, 2, false}, {3, 1, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(precision_include(cuda_backend(), c.io, c.compute), c.wants_half ? half : "")
        << c.io << "/" << c.compute;
  }
}

TEST(Prelude, CodegenPreludeIsThreeLines) {
  EXPECT_EQ(codegen_prelude(cuda_backend()), "typedef long long I64;\n#define TG \n#define DEV \n");
}

TEST(Prelude, ComplexPreludeForEachPrecision) {
  struct Case {
    int precision;
    const char* vec;
    const char* scalar;
  };
  const Case cases[] = {{0, "__half2", "__half"},
                        {1, "float2", "float"},
                        {2, "double2", "double"},
                        {3, "float2", "float"}};
  for (const Case& c : cases) {
    const std::string q = "__device__ __forceinline__ ";
    EXPECT_EQ(complex_prelude(cuda_backend(), c.precision),
              "typedef long long I64;\n#define TG \n#define DEV \n"
              "typedef " +
                  std::string(c.vec) + " cplx;\n" + q + "cplx cmk(" + c.scalar + " r, " + c.scalar +
                  " i){cplx z;z.x=r;z.y=i;return z;}\n" + q +
                  "cplx cadd(cplx a, cplx b){return cmk(a.x+b.x, a.y+b.y);}\n" + q +
                  "cplx csub(cplx a, cplx b){return cmk(a.x-b.x, a.y-b.y);}\n" + q +
                  "cplx cmul(cplx a, cplx b){return cmk(a.x*b.x - a.y*b.y, a.x*b.y + a.y*b.x);}\n");
  }
}

TEST(Prelude, PaddingMacros) {
  const std::pair<std::string, const char*> cases[] = {
      {shp_macro(true), "#define SHP(i) ((i)+((i)>>4))\n"},
      {shp_macro(false), "#define SHP(i) (i)\n"},
      {shp_macro_shift(3), "#define SHP(i) ((i)+((i)>>3))\n"},
      {shp_macro_shift(4), "#define SHP(i) ((i)+((i)>>4))\n"},
      {shp_macro_shift(0), "#define SHP(i) ((i)+((i)>>0))\n"},
      {shp_macro_spaced(5), "#define SHP(i) ((i) + ((i)>>5))\n"},
      {shp_macro_spaced(0), "#define SHP(i) (i)\n"},
      {rsp_macro(true), "#ifndef RSP\n#define RSP(i) ((i) + ((i) >> 4))\n#endif\n"},
      {rsp_macro(false), "#ifndef RSP\n#define RSP(i) (i)\n#endif\n"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(Prelude, ElementwisePrologue) {
  KernelBody b(1, cuda_backend());
  elementwise_prologue(b, "i", "n", "b", "");
  EXPECT_EQ(b.str(),
            "  I64 i = (I64)blockIdx.x * 256 + threadIdx.x;\n"
            "  if (i >= n) return;\n"
            "  I64 b = blockIdx.y;\n");
  KernelBody e(1, cuda_backend());
  elementwise_prologue(e, "k", "total", "row", "float w = win[k];");
  EXPECT_EQ(e.str(),
            "  I64 k = (I64)blockIdx.x * 256 + threadIdx.x;\n"
            "  if (k >= total) return;\n"
            "  float w = win[k];\n"
            "  I64 row = blockIdx.y;\n");
}

TEST(Prelude, RowSplitByFrameCount) {
  KernelBody b(1, cuda_backend());
  emit_row_split_nf(b, "bi", "fr");
  EXPECT_EQ(b.str(), "  I64 bi = row / NF, fr = row % NF;\n");
}

}  // namespace
}  // namespace wispen::codegen
