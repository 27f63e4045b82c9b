// Every CUDA dialect operation against its exact text, for every precision code.
#include "codegen/cuda_backend.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "common/modes/precision.h"

namespace wispen::codegen {
namespace {

// Compares the text that the CUDA dialect returns for each piece of kernel source with the literal
// it must equal, character for character, blanks and semicolons included. The tests reach the one
// shared object through its abstract base, so a call takes the same virtual route as in code that
// knows just the base. Precision-dependent slots go through a table with one wanted text per
// precision, and the rest through pairs of got and wanted text. A small derived class then shows
// that replacing one slot leaves its neighbours as they were.
const Backend& dialect() {
  return cuda_backend();
}

TEST(CudaBackend, IsOneConstantObject) {
  EXPECT_EQ(&cuda_backend(), &cuda_backend());
  static_assert(std::is_base_of_v<Backend, CudaBackend>);
  static_assert(std::is_polymorphic_v<Backend> && std::is_abstract_v<Backend>);
  // A class with virtual functions is never empty to std::is_empty_v, so the sizeof comparison is
  // what decides here: a data member added to the dialect would make it larger than one pointer
  // and stop the build.
  static_assert(std::is_empty_v<CudaBackend> || sizeof(CudaBackend) == sizeof(void*),
                "the dialect carries no state beyond its vtable");
  static constinit const CudaBackend constant_initialised;  // needs a constant constructor
  EXPECT_EQ(constant_initialised.warp_size(), 32);
}

// One row per slot: the callable takes a precision and returns the slot's text, and the three
// strings are what it must give for half, float and double in that order.
struct PrecisionCase {
  const char* slot;
  std::function<std::string(Precision)> text;
  const char* half;
  const char* single;
  const char* dbl;
};

// Each precision's text in every slot that takes one; only half has an include.
TEST(CudaBackend, PrecisionSlotsForEveryPrecision) {
  const Backend& d = dialect();
  // sincos_stmt takes the angle, then the cosine name, then the sine name, while the emitted call
  // passes the sine's address first: ("a0", "c1", "s2") becomes (a0, &s2, &c1). Half shares the
  // float functions for sine and cosine, so its row repeats the single text there.
  const PrecisionCase cases[] = {
      {"precision_include", [&](Precision p) { return d.precision_include(p); },
       "#include <cuda_fp16.h>\n", "", ""},
      {"scalar_type", [&](Precision p) { return d.scalar_type(p); }, "__half", "float", "double"},
      {"vector2_type", [&](Precision p) { return d.vector2_type(p); }, "__half2", "float2",
       "double2"},
      {"sincos_stmt", [&](Precision p) { return d.sincos_stmt(p, "a0", "c1", "s2"); },
       "__sincosf(a0, &s2, &c1);", "__sincosf(a0, &s2, &c1);", "sincos(a0, &s2, &c1);"},
      {"cos_by_precision", [&](Precision p) { return d.cos_by_precision(p, "t"); }, "__cosf(t)",
       "__cosf(t)", "cos(t)"},
      {"complex_value", [&](Precision p) { return d.complex_value(p, "x", "y"); },
       "__floats2half2_rn((float)(x),(float)(y))", "make_float2((float)(x),(float)(y))",
       "make_double2((double)(x),(double)(y))"},
      {"store_convert", [&](Precision p) { return d.store_convert(p, "v"); },
       "__float2half_rn((float)(v))", "(float)(v)", "(double)(v)"},
  };
  for (const PrecisionCase& c : cases) {
    SCOPED_TRACE(c.slot);
    EXPECT_EQ(c.text(Precision::kHalf), c.half);
    EXPECT_EQ(c.text(Precision::kFloat), c.single);
    EXPECT_EQ(c.text(Precision::kDouble), c.dbl);
  }
}

// A plan's precision code reaches a dialect only through precision_from_code: 0, 1 and 2 are
// half, float and double, and any other code is refused instead of being written as float.
TEST(CudaBackend, PrecisionCodesOutsideTheThreeAreRefused) {
  const Backend& d = dialect();
  EXPECT_EQ(d.scalar_type(precision_from_code(0)), "__half");
  EXPECT_EQ(d.scalar_type(precision_from_code(1)), "float");
  EXPECT_EQ(d.scalar_type(precision_from_code(2)), "double");
  // 3 is the first code past the range and -1 the first below it, so a check of one bound alone
  // fails this loop.
  for (int code : {3, -1, 99}) {
    EXPECT_THROW(d.scalar_type(precision_from_code(code)), std::invalid_argument) << code;
  }
}

TEST(CudaBackend, FixedTextSlots) {
  const Backend& d = dialect();
  // The second launch_bounds argument is printed when it is positive: 2 gives "(256, 2)", while 0
  // and -1 both leave it out. The qualifiers for address spaces and the extra parameters are empty
  // strings here, so text built around them gains nothing.
  const std::pair<std::string, std::string> cases[] = {
      {d.kernel_qualifier(), "extern \"C\" __global__ void"},
      {d.launch_bounds(256, 0), " __launch_bounds__(256)"},
      {d.launch_bounds(256, -1), " __launch_bounds__(256)"},
      {d.launch_bounds(256, 2), " __launch_bounds__(256, 2)"},
      {d.launch_bounds(1024, 1), " __launch_bounds__(1024, 1)"},
      {d.const_restrict_ptr("float2"), "const float2* __restrict__"},
      {d.restrict_ptr("float2"), "float2* __restrict__"},
      {d.shared_array_decl("float2", "smem"), "extern __shared__ float2 smem[];"},
      {d.thread_index(), "threadIdx.x"},
      {d.block_index_x(), "blockIdx.x"},
      {d.block_index_y(), "blockIdx.y"},
      {d.block_dim(), "blockDim.x"},
      {d.barrier(), "__syncthreads();"},
      {d.shuffle_xor("v", "4"), "__shfl_xor_sync(0xffffffffu, v, 4)"},
      {d.log10_f32("x"), "log10f(x)"},
      {d.sqrt_f32("x"), "sqrtf(x)"},
      {d.log_f32("x"), "logf(x)"},
      {d.exp_f32("x"), "expf(x)"},
      {d.pow_f32("x", "y"), "powf(x, y)"},
      {d.atomic_add_stmt("out[i]", "v"), "atomicAdd(&(out[i]), v);"},
      {d.atomic_add_stmt_2("out[i]", "v"), "atomicAdd(&(out[i]), v);"},
      {d.device_fn_qualifier(), "__device__ __forceinline__ "},
      {d.unsigned_type(), "unsigned"},
      {d.int64_type(), "long long"},
      {d.bit_reverse("x"), "__brev(x)"},
      {d.plain_ptr("float"), "float*"},
      {d.shared_space_qualifier(), ""},
      {d.device_space_qualifier(), ""},
      {d.pointer_param(true, "float2", "x"), "const float2* __restrict__ x"},
      {d.pointer_param(false, "cplx", "y"), "cplx* __restrict__ y"},
      {d.scalar_param("int", "n"), "int n"},
      {d.extra_params(), ""},
      {d.extra_params_shared("float2", "smem"), ""},
      {d.shared_decl_in_body("float2", "smem"), "extern __shared__ float2 smem[];"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  // 6 + 1 + 3 + 1 + 10 + 1 + 4 characters make 26, so there is no trailing blank and the caller
  // must put one before the kernel's name. device_fn_qualifier, by contrast, ends with its own
  // blank.
  EXPECT_EQ(d.kernel_qualifier().size(), 26u);
  EXPECT_EQ(d.warp_size(), 32);
  EXPECT_TRUE(d.vector_loads_ok());
}

// A derived dialect overrides by slot and everything written through `Backend` follows it.
class ShuffleWidthDialect : public CudaBackend {
 public:
  // The views are copied into strings because operator+ joins strings here, not a literal and a
  // view.
  std::string shuffle_xor(std::string_view v, std::string_view m) const override {
    return "__shfl_xor(" + std::string(v) + ", " + std::string(m) + ", 32)";
  }
};

TEST(CudaBackend, DerivedDialectOverridesOneSlot) {
  const ShuffleWidthDialect derived;
  // Calling through the base reference proves the dispatch is virtual: shuffle_xor comes from the
  // derived class, and barrier still comes from CudaBackend.
  const Backend& d = derived;
  EXPECT_EQ(d.shuffle_xor("v", "1"), "__shfl_xor(v, 1, 32)");
  EXPECT_EQ(d.barrier(), "__syncthreads();");
}

}  // namespace
}  // namespace wispen::codegen
