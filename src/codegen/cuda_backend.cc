// The CUDA C texts of every dialect operation.
#include "codegen/cuda_backend.h"

#include <string>

#include "codegen/text_cat.h"

namespace wispen::codegen {

// Callers can splice the result into a kernel head unconditionally, since an empty string leaves
// no stray blank or comma.
std::string CudaBackend::no_text() {
  return std::string();
}

// p must name an lvalue such as out[i], not a pointer: p "out[i]" and v "x" give
// "atomicAdd(&(out[i]), x);". The semicolon is included and the old value is dropped.
std::string CudaBackend::atomic_add(std::string_view p, std::string_view v) {
  return cat({"atomicAdd(&(", p, "), ", v, ");"});
}

// The empty brackets leave the size open; it is set when the kernel is launched, so the launch
// must reserve enough shared bytes.
std::string CudaBackend::extern_shared_array(std::string_view type, std::string_view name) {
  return cat({"extern __shared__ ", type, " ", name, "[];"});
}

// The text of each precision, in enum order: half, float, double.
std::string CudaBackend::by_precision(Precision prec, std::string_view half,
                                      std::string_view single, std::string_view dbl) {
  // There is no default label, so a compiler can warn when a new precision is not handled. Float
  // leaves the switch and uses the final return.
  switch (prec) {
    case Precision::kHalf:
      return std::string(half);
    case Precision::kDouble:
      return std::string(dbl);
    case Precision::kFloat:
      break;
  }
  return std::string(single);
}

std::string CudaBackend::precision_include(Precision prec) const {
  // The newline belongs to the text, because a preprocessor line must end before the next source
  // line begins.
  return by_precision(prec, "#include <cuda_fp16.h>\n", "", "");
}

std::string CudaBackend::scalar_type(Precision prec) const {
  return by_precision(prec, "__half", "float", "double");
}

std::string CudaBackend::vector2_type(Precision prec) const {
  return by_precision(prec, "__half2", "float2", "double2");
}

std::string CudaBackend::kernel_qualifier() const {
  // C linkage keeps the kernel name unmangled, so the compiled module can be searched for the
  // plain name.
  return "extern \"C\" __global__ void";
}

std::string CudaBackend::launch_bounds(int max_threads, int min_blocks) const {
  // A min_blocks of zero or less drops the second argument: (256, 0) gives "
  // __launch_bounds__(256)" and (256, 2) gives " __launch_bounds__(256, 2)".
  if (min_blocks <= 0) return cat({" __launch_bounds__(", std::to_string(max_threads), ")"});
  return cat(
      {" __launch_bounds__(", std::to_string(max_threads), ", ", std::to_string(min_blocks), ")"});
}

std::string CudaBackend::const_restrict_ptr(std::string_view type) const {
  return cat({"const ", type, "* __restrict__"});
}

std::string CudaBackend::restrict_ptr(std::string_view type) const {
  return cat({type, "* __restrict__"});
}

std::string CudaBackend::shared_array_decl(std::string_view type, std::string_view name) const {
  return extern_shared_array(type, name);
}

std::string CudaBackend::thread_index() const {
  return "threadIdx.x";
}
std::string CudaBackend::block_index_x() const {
  return "blockIdx.x";
}
std::string CudaBackend::block_index_y() const {
  return "blockIdx.y";
}
std::string CudaBackend::block_dim() const {
  return "blockDim.x";
}
std::string CudaBackend::barrier() const {
  return "__syncthreads();";
}

// The sine target comes first in the call although it is the last argument here.
std::string CudaBackend::sincos_stmt(Precision prec, std::string_view angle,
                                     std::string_view cos_name, std::string_view sin_name) const {
  // Half shares the float branch, so the two targets must be float variables, not __half. Angle
  // "a", cosine "c" and sine "s" give "__sincosf(a, &s, &c);".
  return cat({prec == Precision::kDouble ? "sincos(" : "__sincosf(", angle, ", &", sin_name, ", &",
              cos_name, ");"});
}

std::string CudaBackend::shuffle_xor(std::string_view v, std::string_view m) const {
  // The mask names all 32 lanes, so every lane of the warp must reach the shuffle. Each lane
  // receives v from lane index XOR m: with m = 1, lane 5 reads lane 4.
  return cat({"__shfl_xor_sync(0xffffffffu, ", v, ", ", m, ")"});
}

std::string CudaBackend::log10_f32(std::string_view x) const {
  return cat({"log10f(", x, ")"});
}
std::string CudaBackend::sqrt_f32(std::string_view x) const {
  return cat({"sqrtf(", x, ")"});
}
std::string CudaBackend::log_f32(std::string_view x) const {
  return cat({"logf(", x, ")"});
}
std::string CudaBackend::exp_f32(std::string_view x) const {
  return cat({"expf(", x, ")"});
}

std::string CudaBackend::pow_f32(std::string_view x, std::string_view y) const {
  return cat({"powf(", x, ", ", y, ")"});
}

std::string CudaBackend::cos_by_precision(Precision prec, std::string_view x) const {
  return cat({prec == Precision::kDouble ? "cos(" : "__cosf(", x, ")"});
}

std::string CudaBackend::atomic_add_stmt(std::string_view p, std::string_view v) const {
  return atomic_add(p, v);
}

std::string CudaBackend::atomic_add_stmt_2(std::string_view p, std::string_view v) const {
  return atomic_add(p, v);
}

int CudaBackend::warp_size() const {
  // Must agree with the 32-bit lane mask written by shuffle_xor.
  return 32;
}

std::string CudaBackend::complex_value(Precision prec, std::string_view re,
                                       std::string_view im) const {
  // The parentheses after each cast make it cover a whole expression: "a+b" becomes (float)(a+b),
  // not (float)a+b. Half goes through float and is rounded to nearest.
  switch (prec) {
    case Precision::kHalf:
      return cat({"__floats2half2_rn((float)(", re, "),(float)(", im, "))"});
    case Precision::kDouble:
      return cat({"make_double2((double)(", re, "),(double)(", im, "))"});
    case Precision::kFloat:
      break;
  }
  return cat({"make_float2((float)(", re, "),(float)(", im, "))"});
}

std::string CudaBackend::store_convert(Precision prec, std::string_view x) const {
  // Half rounds to nearest, and magnitudes from 65520 upwards become infinity.
  switch (prec) {
    case Precision::kHalf:
      return cat({"__float2half_rn((float)(", x, "))"});
    case Precision::kDouble:
      return cat({"(double)(", x, ")"});
    case Precision::kFloat:
      break;
  }
  return cat({"(float)(", x, ")"});
}

std::string CudaBackend::device_fn_qualifier() const {
  return "__device__ __forceinline__ ";
}
std::string CudaBackend::unsigned_type() const {
  return "unsigned";
}
std::string CudaBackend::int64_type() const {
  // Plain long is only 32 bits wide on Windows, so long long is the portable spelling.
  return "long long";
}
std::string CudaBackend::bit_reverse(std::string_view x) const {
  // All 32 bits are reversed, so a shorter index needs a right shift afterwards: for 3 bits, 1
  // becomes 0x80000000, and shifting by 29 gives 4.
  return cat({"__brev(", x, ")"});
}
bool CudaBackend::vector_loads_ok() const {
  return true;
}
std::string CudaBackend::plain_ptr(std::string_view type) const {
  return cat({type, "*"});
}
std::string CudaBackend::shared_space_qualifier() const {
  // CUDA C lets an ordinary pointer refer to shared or device memory, so neither qualifier needs a
  // word.
  return no_text();
}
std::string CudaBackend::device_space_qualifier() const {
  return no_text();
}

std::string CudaBackend::pointer_param(bool is_const, std::string_view type,
                                       std::string_view name) const {
  // __restrict__ promises that the buffers do not overlap; a kernel run in place through two such
  // parameters would break that promise.
  return cat({is_const ? "const " : "", type, "* __restrict__ ", name});
}

std::string CudaBackend::scalar_param(std::string_view type, std::string_view name) const {
  return cat({type, " ", name});
}

std::string CudaBackend::extra_params() const {
  return no_text();
}

// The arguments are ignored because the shared array is declared by an extern statement, not
// passed as a parameter.
std::string CudaBackend::extra_params_shared(std::string_view, std::string_view) const {
  return no_text();
}

std::string CudaBackend::shared_decl_in_body(std::string_view type, std::string_view name) const {
  return extern_shared_array(type, name);
}

std::string CudaBackend::async_copy_guard() const {
  // Compute capability 8.0 and later take this branch. The text has no newline and opens a
  // conditional that the generator must close with its own "#endif".
  return "#if __CUDA_ARCH__ >= 800";
}

const CudaBackend& cuda_backend() {
  // Constant-initialised: no construction runs; only the exit-time destructor is registered.
  static constinit const CudaBackend instance;
  return instance;
}

}  // namespace wispen::codegen
