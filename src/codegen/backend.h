// The dialect interface through which every kernel generator writes GPU source text.
//
// The GPU toolchains we target read almost the same C: they differ in a few words (type names,
// qualifiers, index built-ins, the barrier, fast math intrinsics, shuffles, atomics, how kernel
// parameters and the dynamic shared array are declared). Generators ask this interface for
// exactly those words and spell everything else directly, so a dialect that overrides one
// operation changes that word in every kernel without any generator knowing which dialect it
// writes for. Generators take a `const Backend&` and never ask which one it is.
//
// The operations are declared in a fixed order: derived dialects override by position, and the
// HIP dialect derives from the CUDA one. Keep the order when adding to or editing this class.
//
// The operations that take a precision get the enum (half is `__half` storage); a plan's integer
// code is converted with precision_from_code where it enters, so no unknown code reaches a
// dialect. Operations that only distinguish double treat half like float.
#pragma once

#include <string>
#include <string_view>

#include "common/modes/precision.h"

namespace wispen::codegen {

class Backend {
 public:
  virtual ~Backend() = default;

  // Include line that a source of this precision must start with ("" when none is needed).
  virtual std::string precision_include(Precision prec) const = 0;
  // Element type of a precision.
  virtual std::string scalar_type(Precision prec) const = 0;
  // Two-component vector type of a precision; becomes the generated `cplx`.
  virtual std::string vector2_type(Precision prec) const = 0;
  // Qualifier and return type that start every kernel head.
  virtual std::string kernel_qualifier() const = 0;
  // Launch-bounds attribute with its leading blank; min_blocks is used only when positive.
  virtual std::string launch_bounds(int max_threads, int min_blocks) const = 0;
  // Read-only restricted pointer type to `type` (no trailing blank).
  virtual std::string const_restrict_ptr(std::string_view type) const = 0;
  // Writable restricted pointer type to `type`.
  virtual std::string restrict_ptr(std::string_view type) const = 0;
  // Declaration of the dynamic shared array.
  virtual std::string shared_array_decl(std::string_view type, std::string_view name) const = 0;
  // Thread index within the block along x.
  virtual std::string thread_index() const = 0;
  // Block index along x.
  virtual std::string block_index_x() const = 0;
  // Block index along y.
  virtual std::string block_index_y() const = 0;
  // Block size along x.
  virtual std::string block_dim() const = 0;
  // Block-wide barrier statement.
  virtual std::string barrier() const = 0;
  // Statement computing sine and cosine of `angle` into the two named variables.
  virtual std::string sincos_stmt(Precision prec, std::string_view angle, std::string_view cos_name,
                                  std::string_view sin_name) const = 0;
  // Full-warp butterfly shuffle of v with lane mask m.
  virtual std::string shuffle_xor(std::string_view v, std::string_view m) const = 0;
  // Single-precision base-10 logarithm.
  virtual std::string log10_f32(std::string_view x) const = 0;
  // Single-precision square root.
  virtual std::string sqrt_f32(std::string_view x) const = 0;
  // Single-precision natural logarithm.
  virtual std::string log_f32(std::string_view x) const = 0;
  // Single-precision exponential.
  virtual std::string exp_f32(std::string_view x) const = 0;
  // Single-precision power x^y.
  virtual std::string pow_f32(std::string_view x, std::string_view y) const = 0;
  // Cosine: the exact double function for double, the fast intrinsic otherwise.
  virtual std::string cos_by_precision(Precision prec, std::string_view x) const = 0;
  // Atomic addition of v to the location p.
  virtual std::string atomic_add_stmt(std::string_view p, std::string_view v) const = 0;
  // Second form of the atomic addition (same text in CUDA).
  virtual std::string atomic_add_stmt_2(std::string_view p, std::string_view v) const = 0;
  // Warp width that warp-level generated code assumes.
  virtual int warp_size() const = 0;
  // Complex value (re, im) in the storage type of a precision.
  virtual std::string complex_value(Precision prec, std::string_view re,
                                    std::string_view im) const = 0;
  // Conversion of a computed scalar to the storage type of a precision.
  virtual std::string store_convert(Precision prec, std::string_view x) const = 0;
  // Prefix of every generated device function (with its trailing blank).
  virtual std::string device_fn_qualifier() const = 0;
  // Unsigned integer type.
  virtual std::string unsigned_type() const = 0;
  // Signed 64-bit integer type; the value of the generated `I64`.
  virtual std::string int64_type() const = 0;
  // Bit reversal of a 32-bit value.
  virtual std::string bit_reverse(std::string_view x) const = 0;
  // Whether two adjacent samples may be loaded as one two-component vector.
  virtual bool vector_loads_ok() const = 0;
  // Plain pointer type to `type`.
  virtual std::string plain_ptr(std::string_view type) const = 0;
  // Address-space qualifier of shared memory; the value of the generated `TG`.
  virtual std::string shared_space_qualifier() const = 0;
  // Address-space qualifier of device memory; the value of the generated `DEV`.
  virtual std::string device_space_qualifier() const = 0;
  // Pointer kernel parameter; inputs are const.
  virtual std::string pointer_param(bool is_const, std::string_view type,
                                    std::string_view name) const = 0;
  // Scalar kernel parameter passed by value.
  virtual std::string scalar_param(std::string_view type, std::string_view name) const = 0;
  // Parameters a dialect appends to every kernel without a shared array (with its own ", ").
  virtual std::string extra_params() const = 0;
  // Parameters a dialect appends to a kernel with a dynamic shared array.
  virtual std::string extra_params_shared(std::string_view shared_type,
                                          std::string_view shared_name) const = 0;
  // Declaration of the dynamic shared array as the first line of the kernel body.
  virtual std::string shared_decl_in_body(std::string_view type, std::string_view name) const = 0;
  // Preprocessor line that opens the branch compiled for devices with asynchronous
  // global-to-shared copies (the plain loop follows its "#else").
  virtual std::string async_copy_guard() const = 0;
};

}  // namespace wispen::codegen
