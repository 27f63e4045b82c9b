// Preludes, padding macros and the element-wise prologues.
#include "codegen/prelude.h"

#include <gtest/gtest.h>

#include <string>

#include "codegen/cuda_backend.h"

namespace wispen::codegen {
namespace {

TEST(Prelude, PrecisionIncludeFollowsStorageThenCompute) {
  const std::string half = "#include <cuda_fp16.h>\n";
  constexpr Precision h = Precision::kHalf, f = Precision::kFloat, d = Precision::kDouble;
  struct Case {
    Precision io, compute;
    bool wants_half;
  };
  // Half precision on either side is enough to require the header: float storage with half compute
  // needs it just as half storage with double compute does. Without half on either side the result
  // is an empty string.
  const Case cases[] = {{f, h, true},  {h, d, true},  {h, f, true},  {h, h, true},
                        {d, f, false}, {f, f, false}, {d, d, false}, {f, d, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(precision_include(cuda_backend(), c.io, c.compute), c.wants_half ? half : "")
        << mode_code(c.io) << "/" << mode_code(c.compute);
  }
}

TEST(Prelude, CodegenPreludeIsThreeLines) {
  // TG and DEV are defined as nothing, so kernel text that carries them compiles unchanged under
  // CUDA. The space after each name is part of the expected text.
  EXPECT_EQ(codegen_prelude(cuda_backend()), "typedef long long I64;\n#define TG \n#define DEV \n");
}

TEST(Prelude, ComplexPreludeForEachPrecision) {
  struct Case {
    Precision precision;
    const char* vec;
    const char* scalar;
  };
  const Case cases[] = {{Precision::kHalf, "__half2", "__half"},
                        {Precision::kFloat, "float2", "float"},
                        {Precision::kDouble, "double2", "double"}};
  for (const Case& c : cases) {
    const std::string q = "__device__ __forceinline__ ";
    // The text begins with the same three lines as codegen_prelude. Order matters after that: cplx
    // must exist before cmk, and cmk before the arithmetic helpers that call it. For cmul,
    // (1+2i)(3+4i) gives x = 3-8 = -5 and y = 4+6 = 10.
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
  // A shift of 4 leaves one unused slot after every 16 elements: index 15 stays 15, 16 becomes 17
  // and 32 becomes 34. A shift of 0 differs between the two builders: shp_macro_shift still adds,
  // which doubles the index, while shp_macro_spaced returns it unchanged. The RSP forms are
  // guarded, so a definition made earlier in the kernel wins.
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
  KernelBody b(Precision::kFloat, cuda_backend());
  // Each block covers 256 elements, so block 2, thread 5 handles element 517. The cast comes
  // before the multiplication so that the product is formed in 64 bits. An empty extra statement
  // must not leave a blank line.
  elementwise_prologue(b, "i", "n", "b", "");
  EXPECT_EQ(b.str(),
            "  I64 i = (I64)blockIdx.x * 256 + threadIdx.x;\n"
            "  if (i >= n) return;\n"
            "  I64 b = blockIdx.y;\n");
  KernelBody e(Precision::kFloat, cuda_backend());
  // The extra statement lands after the range check, so threads past the end return before win[k]
  // is read.
  elementwise_prologue(e, "k", "total", "row", "float w = win[k];");
  EXPECT_EQ(e.str(),
            "  I64 k = (I64)blockIdx.x * 256 + threadIdx.x;\n"
            "  if (k >= total) return;\n"
            "  float w = win[k];\n"
            "  I64 row = blockIdx.y;\n");
}

TEST(Prelude, RowSplitByFrameCount) {
  KernelBody b(Precision::kFloat, cuda_backend());
  // Rows are numbered with the frame varying fastest: with NF = 3, row 7 splits into bi = 2 and fr
  // = 1.
  emit_row_split_nf(b, "bi", "fr");
  EXPECT_EQ(b.str(), "  I64 bi = row / NF, fr = row % NF;\n");
}

}  // namespace
}  // namespace wispen::codegen
